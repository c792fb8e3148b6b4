/*
 * Loads a gzip-compressed CSV into a CsvTable. read_gz inflates the whole file into one string,
 * the header line gives the column names, and for_each_row splits each later line on commas into
 * views of that string. load_csv_gz walks the rows twice: first to find which columns parse as
 * floats in every row and to count the rows, then to fill float or text columns. Fields are never
 * unquoted, so a comma inside a field always starts a new one.
 */
#include "common/csv.h"

#include <zlib.h>

#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace kelvarion::bench {

namespace {

// Reads in 64 KiB chunks until gzread returns 0; a negative return closes the file and throws with
// zlib's message.
std::string read_gz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int errnum = 0;
      const std::string msg = gzerror(f, &errnum);
      gzclose(f);
      throw std::runtime_error("cannot decompress " + path + ": " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

// Calls f(row_index, fields) for every data line; fields are views into `text`.
template <class F>
void for_each_row(std::string_view text, std::size_t n_cols, F&& f) {
  std::vector<std::string_view> fields;
  // The first line is the header and is skipped; text with no newline has no data rows.
  std::size_t pos = text.find('\n');
  if (pos == std::string_view::npos) return;
  ++pos;
  std::size_t row = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // A trailing carriage return is dropped so CRLF files split the same way; blank lines are
    // skipped and do not advance the row index used in errors.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    fields.clear();
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      // Every comma ends a field, so "a,,b," gives four fields, the second and last empty.
      fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() != n_cols) {
      throw std::runtime_error("row " + std::to_string(row + 1) + " has " + std::to_string(fields.size()) +
                               " fields, expected " + std::to_string(n_cols));
    }
    f(row, fields);
    ++row;
  }
}

bool parse_float(std::string_view s, float& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  // std::from_chars takes no leading plus sign, so one is skipped. The whole field must be
  // consumed, so "1.5x", an empty field and a lone "+" all fail, as does a value out of float
  // range.
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

const std::vector<float>& CsvTable::float_column(const std::string& name) const {
  const auto it = floats.find(name);
  if (it == floats.end()) throw std::runtime_error("no numeric column " + name);
  return it->second;
}

const std::vector<std::string>& CsvTable::string_column(const std::string& name) const {
  const auto it = strings.find(name);
  if (it == strings.end()) throw std::runtime_error("no text column " + name);
  return it->second;
}

CsvTable load_csv_gz(const std::string& path) {
  const std::string text = read_gz(path);
  CsvTable t;
  const std::size_t header_end = text.find('\n');
  std::string_view header = std::string_view(text).substr(0, header_end);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  if (header.empty()) throw std::runtime_error(path + " has no header");
  for (std::size_t start = 0;;) {
    const std::size_t comma = header.find(',', start);
    t.names.emplace_back(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::size_t n_cols = t.names.size();

  // First pass: which columns are numeric throughout, and how many rows there are.
  std::vector<bool> numeric(n_cols, true);
  // A column stays numeric only while every row parses. With no data rows, every column counts as
  // numeric and ends as an empty float column.
  for_each_row(text, n_cols, [&](std::size_t row, const std::vector<std::string_view>& fields) {
    t.n_rows = row + 1;
    float v;
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (numeric[c] && !parse_float(fields[c], v)) numeric[c] = false;
    }
  });
  std::vector<std::vector<float>*> fcols(n_cols, nullptr);
  std::vector<std::vector<std::string>*> scols(n_cols, nullptr);
  for (std::size_t c = 0; c < n_cols; ++c) {
    if (numeric[c]) {
      // These pointers stay valid while later columns are inserted, since std::map never moves its
      // elements.
      fcols[c] = &t.floats[t.names[c]];
      fcols[c]->reserve(t.n_rows);
    } else {
      scols[c] = &t.strings[t.names[c]];
      scols[c]->reserve(t.n_rows);
    }
  }
  // Second pass: fill the columns.
  for_each_row(text, n_cols, [&](std::size_t, const std::vector<std::string_view>& fields) {
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (fcols[c] != nullptr) {
        float v = 0.0f;
        // The result is ignored because the first pass proved every field of this column parses.
        parse_float(fields[c], v);
        fcols[c]->push_back(v);
      } else {
        scols[c]->emplace_back(fields[c]);
      }
    }
  });
  return t;
}

std::string default_data_path(const std::string& file) {
  return std::string(KELVARION_SOURCE_DIR) + "/../shared/data/" + file;
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace kelvarion::bench
