/*
 * Implements the pretty printer and pull reader declared in the header, plus the quoting used
 * inside error messages. The writer appends to one string and keeps a stack of frames; each
 * frame's `empty` flag chooses between "\n" and ",\n" before an entry, and `after_key_` keeps a
 * value on the same line as its key. The reader moves one offset, `pos_`, through the text:
 * `begin_*` push a flag onto `started_`, `next_key` and `next_element` check separators against
 * that flag, and `close` pops it and records where the bracket was. Scalar readers index
 * `text_[pos_]` directly, so callers peek first. Every error goes through `fail_at`, which turns
 * the offset into a line and column and throws.
 */
#include "serialize/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

using util::str;

namespace {

// Lowercase hex digits, indexed by a value from 0 to 15; both escapers use this table.
constexpr char HEX[] = "0123456789abcdef";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first significant digit of a validated number text whose value is not zero.
// Only its sign matters (an out-of-range conversion overflowed or underflowed); huge exponents saturate.
long long decimal_magnitude(std::string_view t) {
  // The mantissa's digits are counted across both the integer part and the fraction.
  // `first_nonzero` is the index of the first significant digit in that count. The result is
  // int_digits - 1 - first_nonzero + exp. For "123.4e5" that is 3 - 1 - 0 + 5 = 7, and for "0.005"
  // it is 1 - 1 - 3 = -3.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long int_digits = 0;
  long long first_nonzero = -1;
  long long index = 0;
  for (; i < t.size() && is_digit(t[i]); ++i, ++index, ++int_digits) {
    if (first_nonzero < 0 && t[i] != '0') first_nonzero = index;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i, ++index) {
      if (first_nonzero < 0 && t[i] != '0') first_nonzero = index;
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The text has already been validated, so every remaining character is an exponent digit.
    for (; i < t.size(); ++i) {
      // The exponent stops growing once it reaches 1e9, which keeps exp * 10 + 9 far inside long
      // long, but the loop still consumes every digit.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // A mantissa made only of zeros has no significant digit and reads as 0, which callers treat as
  // not positive.
  if (first_nonzero < 0) return 0;
  return int_digits - 1 - first_nonzero + exp;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  auto hex_escape = [](std::string& out, unsigned v) {
    std::string hex;
    do {
      hex.insert(hex.begin(), HEX[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += "\\u{" + hex + "}";
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // Covers the C0 controls that have no named escape above, and also DEL.
        if (b < 0x20 || b == 0x7F) {
          hex_escape(out, b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the second block of control characters.
          hex_escape(out, static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          // All other bytes, including the bytes of other UTF-8 sequences, are copied unchanged
          // and not validated.
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out += '"';
  return out;
}

// ---- Writer ---------------------------------------------------------------------------------------------

void JsonWriter::separator_and_indent(Frame& frame) {
  // Each entry starts on its own line, indented two spaces per level of depth(), which includes
  // the constructor's base depth. For example, an entry directly inside a top-level object at base
  // depth 0 gets two spaces.
  out_.append(frame.empty ? "\n" : ",\n");
  frame.empty = false;
  out_.append(2 * depth(), ' ');
}

void JsonWriter::before_value() {
  progress_.at(out_.size());
  // A value that follows `key` goes right after ": " on the key's line, so it gets no separator.
  // The flag is cleared so the next value is separated again.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no open frame, so it gets no newline or comma in front of it.
  if (!stack_.empty()) separator_and_indent(stack_.back());
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // The new frame starts empty, so its first entry gets no comma.
  stack_.push_back({true, true});
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::end_object() {
  // The frame is popped first so that depth() is the parent's level. This aligns the closing
  // bracket with the line that opened the container.
  const Frame f = stack_.back();
  stack_.pop_back();
  // An empty container closes right after it opens, giving "{}" or "[]" with no line break.
  if (!f.empty) {
    out_.push_back('\n');
    out_.append(2 * depth(), ' ');
  }
  out_.push_back('}');
}

void JsonWriter::end_array() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (!f.empty) {
    out_.push_back('\n');
    out_.append(2 * depth(), ' ');
  }
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  // Keys do their own separation instead of using before_value. This reads stack_.back(), so a
  // container must be open.
  separator_and_indent(stack_.back());
  write_escaped(k);
  out_.append(": ");
  // Tells the next before_value not to emit a separator.
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::uint(std::uint64_t v) {
  before_value();
  // Written as plain decimal digits.
  out_.append(std::to_string(v));
}

void JsonWriter::f32(float v) {
  before_value();
  out_.append(util::format_document_float(v));
}

void JsonWriter::f64(double v) {
  before_value();
  out_.append(util::format_document_float(v));
}

void JsonWriter::string(std::string_view s) {
  before_value();
  write_escaped(s);
}

void JsonWriter::raw(std::string_view text) {
  before_value();
  // The text is appended verbatim, so any lines inside it must already carry their indentation. A
  // writer built with the matching depth produces that indentation.
  out_.append(text);
}

void JsonWriter::write_escaped(std::string_view s) {
  out_.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default:
        if (c < 0x20) {
          out_.append("\\u00");
          out_.push_back(HEX[c >> 4]);
          out_.push_back(HEX[c & 0xF]);
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
}

// ---- Reader ---------------------------------------------------------------------------------------------

void JsonReader::fail_at(std::size_t offset, std::string_view message) const {
  // An offset past the end is clamped to the end.
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // A character is counted from 1 in its line; the end of the input sits at its last character.
  const std::size_t column = offset < text_.size() ? offset - line_start + 1 : offset - line_start;
  throw PbError::serialization(str(message, " at line ", line, " column ", column));
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white space characters are skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

JsonKind JsonReader::peek() {
  skip_ws();
  progress_.at(pos_);
  if (pos_ >= text_.size()) return JsonKind::End;
  switch (text_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't': return JsonKind::True;
    case 'f': return JsonKind::False;
    case 'n': return JsonKind::Null;
    // The kind is chosen from the first character only. "tru" is classified as True and then fails
    // in read_literal. A leading '+' or '.' is Other.
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? JsonKind::Number : JsonKind::Other;
  }
}

void JsonReader::enter() {
  // The check fails once 127 levels are open, so at most 127 containers can be open through
  // begin_*.
  if (started_.size() + 1 >= MAX_DEPTH) fail("recursion limit exceeded");
  started_.push_back(false);
  // Consumes the opening bracket, so the caller must already have peeked and be positioned on it.
  ++pos_;
}

void JsonReader::close() {
  // The bracket's own offset is recorded before it is consumed. Missing-field and invalid-length
  // messages point at this offset.
  last_close_ = pos_;
  ++pos_;
  started_.pop_back();
}

void JsonReader::begin_object() { enter(); }
void JsonReader::begin_array() { enter(); }

bool JsonReader::next_key(std::string& key, std::size_t& key_offset) {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  // A closing brace is accepted both before the first key and after an entry, so "{}" is valid.
  if (text_[pos_] == '}') {
    close();
    return false;
  }
  // After the first entry a comma is required, and a comma followed directly by '}' is refused.
  if (started_.back()) {
    if (text_[pos_] != ',') fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] == '}') fail("trailing comma");
  }
  if (text_[pos_] != '"') fail("key must be a string");
  // The flag is set before the key is read, so the next call expects a comma.
  started_.back() = true;
  // The key's offset is the offset of its opening quote.
  key_offset = pos_;
  key = read_string();
  return true;
}

void JsonReader::colon() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail("expected `:`");
  ++pos_;
}

bool JsonReader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    close();
    return false;
  }
  // Only the separator is consumed here; the caller reads the element value itself.
  if (started_.back()) {
    if (text_[pos_] != ',') fail("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] == ']') fail("trailing comma");
  }
  started_.back() = true;
  return true;
}

void JsonReader::end_fixed_array() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    close();
    return;
  }
  // A comma followed by ']' gets the more specific trailing-comma message. Any other extra
  // content, including a further element or EOF after the comma, reports trailing characters.
  if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
  }
  fail("trailing characters");
}

void JsonReader::end_single_entry_object() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  // A second key or a comma here reports "expected value".
  if (text_[pos_] != '}') fail("expected value");
  close();
}

unsigned JsonReader::read_hex4() {
  unsigned v = 0;
  // Exactly four hex digits of either case are read, so "00e9" gives 0xE9. A bad digit is reported
  // at its own offset.
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid escape");
    }
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

namespace {
// Encodes the code point in one to four bytes; 0xE9 becomes 0xC3 0xA9. Callers pass only
// non-surrogate values up to 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

// One multi-byte UTF-8 sequence starting at pos_: well-formed, shortest form, no surrogates, at most U+10FFFF.
void JsonReader::check_utf8_sequence(std::string* out) {
  const std::size_t start = pos_;
  const auto at = [&](std::size_t i) -> unsigned {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0u;
  };
  const unsigned b0 = at(start);
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The second byte's range refuses bad cases: E0 needs A0..BF (no overlong forms), ED needs
  // 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF). Lead
  // bytes C0, C1, F5 and above, and continuation bytes used as leads, fail with the offset still
  // at the lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    fail("invalid unicode code point");
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut short by the end of the input is reported at the end. A byte out of range is
    // reported at the lead byte.
    if (start + k >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
    const unsigned b = at(start + k);
    const unsigned l = k == 1 ? lo : 0x80u;
    const unsigned h = k == 1 ? hi : 0xBFu;
    if (b < l || b > h) fail_at(start, "invalid unicode code point");
  }
  // The bytes are copied unchanged. With a null `out` the sequence is only checked.
  if (out != nullptr) out->append(text_.substr(start, len));
  pos_ = start + len;
}

// With a null `out` the string is validated and passed over without building anything; skip_value
// uses this mode.
void JsonReader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    // Raw control bytes must be escaped inside a string.
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    // A non-ASCII byte is validated together with its whole UTF-8 sequence, which also advances
    // pos_.
    if (c >= 0x80) {
      check_utf8_sequence(out);
      continue;
    }
    if (c != '\\') {
      if (out != nullptr) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char e = text_[pos_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: fail("invalid escape");
    }
    // For 'u', pos_ now sits on the first of the four hex digits.
    ++pos_;
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      continue;
    }
    std::uint32_t cp = read_hex4();
    // A code unit DC00..DFFF with no high unit before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (const char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        if (text_[pos_] != want) fail("unexpected end of hex escape");
        ++pos_;
      }
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

std::string JsonReader::read_string() {
  std::string out;
  scan_string(&out);
  return out;
}

JsonNumber JsonReader::read_number() {
  // pos_ must be on '-' or a digit, as guaranteed after peek returns Number. Only the number is
  // consumed: "12abc" yields "12" and leaves pos_ on 'a' for the next check to refuse.
  const std::size_t start = pos_;
  JsonNumber n;
  auto at_end = [&] { return pos_ >= text_.size(); };
  auto need_digit = [&] {
    if (at_end()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail("invalid number");
  };
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  need_digit();
  // A leading zero must stand alone, so "01" fails while "0.5" passes.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) fail("invalid number");
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  // Any fraction or exponent makes the number non-integral, so even "1e2" is not integral.
  n.integral = true;
  if (!at_end() && text_[pos_] == '.') {
    n.integral = false;
    ++pos_;
    need_digit();
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    need_digit();
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  // The text is a view into the input and stays valid only as long as that input does.
  n.text = text_.substr(start, pos_ - start);
  return n;
}

void JsonReader::read_literal(JsonKind kind) {
  const std::string_view word = kind == JsonKind::True ? "true" : kind == JsonKind::False ? "false" : "null";
  // Matches character by character. "nul" at the end of the input is an EOF error, and "nux"
  // reports "expected ident".
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != word[i]) fail("expected ident");
  }
}

double JsonReader::number_f64(const JsonNumber& n, std::size_t offset) const {
  double v = 0.0;
  const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  // An out-of-range result is split by magnitude. "1e400" (magnitude 400) fails, while "1e-400"
  // gives 0.0 and "-1e-400" gives -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(n.text) > 0) fail_at(offset, "number out of range");
    return n.negative ? -0.0 : 0.0;
  }
  // The whole token must be consumed by the conversion.
  if (res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) fail_at(offset, "invalid number");
  return v;
}

float JsonReader::number_f32(const JsonNumber& n, std::size_t offset) const {
  (void)number_f64(n, offset);  // the same range rule as f64 fields
  float v = 0.0f;
  const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Values inside the double range but outside the float range become signed infinity or zero.
    // "1e39" gives infinity and "1e-50" gives 0.
    const float mag = decimal_magnitude(n.text) > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return n.negative ? -mag : mag;
  }
  if (res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) fail_at(offset, "invalid number");
  return v;
}

void JsonReader::skip_value() {
  // Nesting is tracked here rather than in started_, so skipped values do not count toward
  // MAX_DEPTH.
  std::vector<bool> in_object;  // open containers of the skipped value, innermost last
  for (;;) {
    const JsonKind k = peek();
    bool opened = false;
    switch (k) {
      // fail never returns, so these cases do not fall through.
      case JsonKind::End: fail("EOF while parsing a value");
      case JsonKind::Other: fail("expected value");
      case JsonKind::String: scan_string(nullptr); break;
      case JsonKind::Number: (void)read_number(); break;
      case JsonKind::True:
      case JsonKind::False:
      case JsonKind::Null: read_literal(k); break;
      case JsonKind::Array:
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) fail("EOF while parsing a list");
        // An empty container is complete at once and is then treated like a scalar.
        if (text_[pos_] == ']') {
          ++pos_;
        } else {
          in_object.push_back(false);
          opened = true;
        }
        break;
      case JsonKind::Object:
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) fail("EOF while parsing an object");
        if (text_[pos_] == '}') {
          ++pos_;
        } else {
          // The first key and its colon are consumed here, so the next pass of the outer loop
          // reads that entry's value.
          if (text_[pos_] != '"') fail("key must be a string");
          scan_string(nullptr);
          colon();
          in_object.push_back(true);
          opened = true;
        }
        break;
    }
    if (opened) continue;
    // A value is complete: close what it completes, or move to the next entry of its container.
    for (;;) {
      if (in_object.empty()) return;
      skip_ws();
      const bool obj = in_object.back();
      if (pos_ >= text_.size()) fail(obj ? "EOF while parsing an object" : "EOF while parsing a list");
      const char c = text_[pos_];
      if (c == (obj ? '}' : ']')) {
        ++pos_;
        in_object.pop_back();
        continue;
      }
      if (c != ',') fail(obj ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ >= text_.size()) fail("EOF while parsing a value");
      if (text_[pos_] == (obj ? '}' : ']')) fail("trailing comma");
      // An object entry needs its key and colon consumed before the next value is read.
      if (obj) {
        if (text_[pos_] != '"') fail("key must be a string");
        scan_string(nullptr);
        colon();
      }
      break;
    }
  }
}

namespace {
// How a number that is not an integer is named in an "invalid type" text: its shortest digits laid out
// positionally, with ".0" appended when that shows no decimal point ("floating point `2.0`").
std::string floating_point(double v) {
  std::string digits = util::format_float(v);
  // Finite values written without a point gain ".0", so 2 shows as "2.0".
  if (std::isfinite(v) && digits.find('.') == std::string::npos) digits += ".0";
  return str("floating point `", digits, "`");
}
}  // namespace

void JsonReader::invalid_type(std::string_view expected) {
  // Peeking first puts `at` on the value's first character, before describe_unexpected consumes
  // any scalar.
  peek();
  const std::size_t at = pos_;
  const std::string found = describe_unexpected();
  fail_at(at, str("invalid type: ", found, ", expected ", expected));
}

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  // Examples with max 255: "5" gives 5, "256" is an invalid value, "-3" is an invalid value naming
  // -3, "-0" gives 0, and "1.5" or "1e2" is an invalid type as floating point. If number_f64 is
  // out of range, that error comes first.
  if (peek() != JsonKind::Number) invalid_type(expected);
  const std::size_t at = pos_;
  const JsonNumber n = read_number();
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  auto as_float = [&]() {
    fail_at(at, str("invalid type: ", floating_point(number_f64(n, at)), ", expected ", expected));
  };
  if (!n.integral) as_float();
  if (n.negative) {
    long long v = 0;
    // A negative integer beyond the long long range is described as floating point.
    if (std::from_chars(first, last, v).ec != std::errc()) as_float();
    if (v != 0) fail_at(at, str("invalid value: integer `", v, "`, expected ", expected));
    return 0;
  }
  std::uint64_t v = 0;
  // An integer beyond the uint64 range is also described as floating point.
  if (std::from_chars(first, last, v).ec != std::errc()) as_float();
  if (v > max) fail_at(at, str("invalid value: integer `", v, "`, expected ", expected));
  return v;
}

std::string JsonReader::describe_unexpected() {
  const JsonKind k = peek();
  const std::size_t start = pos_;
  switch (k) {
    case JsonKind::End: fail("EOF while parsing a value");
    case JsonKind::Other: fail("expected value");
    case JsonKind::Null: read_literal(k); return "null";
    case JsonKind::True: read_literal(k); return "boolean `true`";
    case JsonKind::False: read_literal(k); return "boolean `false`";
    case JsonKind::String: return "string " + debug_quoted(read_string());
    // Containers are only named and not consumed; scalars are consumed.
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    case JsonKind::Number: break;
  }
  const JsonNumber n = read_number();
  // Integers that fit their type are named as integers. Everything else is named as floating
  // point, which can itself fail with "number out of range".
  if (n.integral) {
    if (n.negative) {
      long long v = 0;
      const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc()) return str("integer `", v, "`");
    } else {
      std::uint64_t v = 0;
      const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc()) return str("integer `", v, "`");
    }
  }
  return floating_point(number_f64(n, start));
}

void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail("trailing characters");
}

}  // namespace kelvarion::serialize
