// A small loader of the gzip-compressed CSV data sets used by the benchmarks: one header line, comma-separated,
// no quoting. Columns whose every field is a number come back as f32 columns, the others as text columns.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kelvarion::bench {

struct CsvTable {
  std::size_t n_rows = 0;
  std::vector<std::string> names;                           // header order
  std::map<std::string, std::vector<float>> floats;         // numeric columns, correctly rounded to f32
  std::map<std::string, std::vector<std::string>> strings;  // every other column

  // The named numeric column; throws std::runtime_error when there is none.
  const std::vector<float>& float_column(const std::string& name) const;
  const std::vector<std::string>& string_column(const std::string& name) const;
};

// Reads a .csv.gz file. Throws std::runtime_error when it cannot be read or a row has the wrong field count.
CsvTable load_csv_gz(const std::string& path);

// <repository root>/../shared/data/<file>: where the data sets live next to the work tree.
std::string default_data_path(const std::string& file);

bool file_exists(const std::string& path);

}  // namespace kelvarion::bench
