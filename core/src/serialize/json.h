// JSON text for the model documents: a pretty printer (two-space indentation, keys in the order given, the
// documents' number layout) and a pull reader that reports each failure with its line and column, skips
// unknown values without recursion, and refuses nesting deeper than the documents can need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"

namespace kelvarion::serialize {

// Debug-quoted text: double quotes around it, with quotes, backslashes and control characters escaped
// ("\"a\\\"b\""), so that no text in a message is ambiguous or invisible.
std::string debug_quoted(std::string_view text);

// Pretty printer. Objects and arrays open and close explicitly; `key` precedes each object entry. An empty
// array is "[]"; the text ends with the last closing bracket, without a line break.
class JsonWriter {
 public:
  JsonWriter() = default;
  // A writer of a value nested `depth` levels deep in a larger text: its lines are indented as they would be
  // there, so that its text can be put in that place (`raw`).
  explicit JsonWriter(std::size_t depth) : depth_(depth) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void uint(std::uint64_t v);
  void f32(float v);   // shortest f32 digits; NaN and infinities as null
  void f64(double v);  // shortest f64 digits; NaN and infinities as null
  void string(std::string_view s);
  // A value given as its finished text, written at this place's depth.
  void raw(std::string_view text);

  // The text written so far; the writer goes on from where it is, with an empty text.
  std::string take() {
    std::string out = std::move(out_);
    out_.clear();
    return out;
  }
  // Containers open now, and the nesting depth of the next value.
  std::size_t open() const { return stack_.size(); }
  std::size_t depth() const { return depth_ + stack_.size(); }

 private:
  struct Frame {
    bool is_object;
    bool empty;
  };
  void before_value();
  void separator_and_indent(Frame& frame);
  void write_escaped(std::string_view s);

  std::string out_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  bool after_key_ = false;
  util::ProgressCheck progress_;
};

// What the next value is, judged by its first character.
enum class JsonKind : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Other };

// A number token as written: its text (validated JSON number syntax) and whether it has no fraction and no
// exponent.
struct JsonNumber {
  std::string_view text;
  bool integral = false;
  bool negative = false;
};

// Pull reader over one JSON text. Every failure throws the serialization error kind with the message
// followed by " at line {} column {}" (lines from 1; columns count bytes from 1; the end of the input is
// reported at the column of its last character).
class JsonReader {
 public:
  // Nesting level at which records, lists, pairs and enumeration objects are refused.
  static constexpr std::size_t MAX_DEPTH = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and classifies the next value (End at the end of the input).
  JsonKind peek();
  // The next non-space character, or '\0' at the end of the input.
  char peek_char() {
    peek();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Offset of the next non-space character (after peek).
  std::size_t offset() const { return pos_; }

  // Containers. `begin_*` consumes the opening bracket and counts one nesting level.
  void begin_object();
  void begin_array();
  // Next key of the current object, with its start offset; false (closing brace consumed) at the end.
  // Consumes the key only; call `colon` before reading its value.
  bool next_key(std::string& key, std::size_t& key_offset);
  void colon();
  // Whether another element of the current array follows (false: closing bracket consumed).
  bool next_element();
  // After the last expected element of a fixed-length array: the closing bracket must follow.
  void end_fixed_array();
  // After the value of a one-key object: the closing brace must follow.
  void end_single_entry_object();
  // Offset of the closing bracket or brace consumed last.
  std::size_t last_close() const { return last_close_; }

  // Scalars. Each expects the next value to be of its kind (the caller has peeked).
  std::string read_string();
  JsonNumber read_number();
  void read_literal(JsonKind kind);  // true, false or null

  // The number's value: the nearest f64, or the nearest f32 (a magnitude beyond the f32 range becomes
  // infinite). A magnitude beyond the f64 range fails with "number out of range" at `offset`.
  double number_f64(const JsonNumber& n, std::size_t offset) const;
  float number_f32(const JsonNumber& n, std::size_t offset) const;

  // Passes over one well-formed value of any kind and depth, without recursion.
  void skip_value();

  // The serde-style description of the next value for "invalid type" messages ("integer `5`", "null",
  // "string \"a\"", "map", "sequence", "boolean `true`", "floating point `1.5`"); consumes scalars.
  std::string describe_unexpected();

  // At the end of the document: only white space may follow.
  void finish();

  // ---- Field readers shared by every record reader ----

  // "invalid type: {found}, expected {expected}" at the start of the next value, which it describes.
  [[noreturn]] void invalid_type(std::string_view expected);
  // A JSON integer within 0..=max. A fraction or an exponent is an invalid type ("floating point"), a
  // negative or larger integer an invalid value, both naming `expected` ("u8", "u16", "u32"); "-0" is zero.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  // A JSON array only (else an invalid type expecting "a sequence"); `read_element()` reads each element in
  // turn. The text declares no length, so the caller's list grows one element at a time.
  template <class ReadElement>
  void read_list(ReadElement&& read_element) {
    if (peek() != JsonKind::Array) invalid_type("a sequence");
    begin_array();
    while (next_element()) read_element();
  }

  [[noreturn]] void fail(std::string_view message) const { fail_at(pos_, message); }
  [[noreturn]] void fail_at(std::size_t offset, std::string_view message) const;

 private:
  void skip_ws();
  void enter();
  void close();
  void scan_string(std::string* out);
  void check_utf8_sequence(std::string* out);
  unsigned read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t last_close_ = 0;
  util::ProgressCheck progress_;
  // Per open container, innermost last: whether its first entry has been read (drives the separator
  // checks). Its size is the nesting level.
  std::vector<bool> started_;
};

}  // namespace kelvarion::serialize
