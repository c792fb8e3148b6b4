/*
 * Turns the keyword arguments of _Booster into a BoosterOptions holding one variant value per
 * entry of the OPTIONS table. from_args matches arguments to OPTIONS by position. It fills each
 * option that was not passed from its spec's default and converts the rest by the spec's kind.
 * parse_choice normalises a text option as its spec says and looks it up among the spec's aliases.
 * booster_text_signature renders the same table as a Python-style signature listing every default.
 */
#include "options.h"

#include <vector>

#include "convert.h"

namespace kelvarion::py {
namespace {

// Param i is option i, so Args::get(i) in from_args returns the argument for OPTIONS[i]; no option
// is required.
std::vector<Param> option_params() {
  std::vector<Param> params;
  for (const auto& o : OPTIONS) params.push_back({o.name.data(), false});
  return params;
}

BoosterOptions::Value default_value(const OptionSpec& o) {
  switch (o.dflt.tag) {
    case Default::Tag::None: return std::monostate{};
    case Default::Tag::Int: return o.dflt.i;
    case Default::Tag::Bool: return o.dflt.b;
    case Default::Tag::Float:
      // An f32 option's default is rounded like any value passed for it.
      return o.kind == OptKind::F32 ? static_cast<double>(static_cast<float>(o.dflt.f)) : o.dflt.f;
  }
  return std::monostate{};
}

// Each unsigned kind is read with its own width's converter and then widened to std::uint64_t, so
// the variant carries a single integer type.
BoosterOptions::Value convert(const OptionSpec& o, PyObject* obj) {
  const std::string name(o.name);
  const char* n = name.c_str();
  switch (o.kind) {
    case OptKind::U8: return static_cast<std::uint64_t>(to_u8(obj, n));
    case OptKind::U16: return static_cast<std::uint64_t>(to_u16(obj, n));
    case OptKind::U32: return static_cast<std::uint64_t>(to_u32(obj, n));
    case OptKind::U64: return to_u64(obj, n);
    case OptKind::USize: return static_cast<std::uint64_t>(to_usize(obj, n));
    case OptKind::F32: return static_cast<double>(to_f32(obj, n));
    case OptKind::F64: return to_f64(obj, n);
    case OptKind::Bool: return to_bool(obj, n);
    case OptKind::Str: return to_str(obj, n);
  }
  return std::monostate{};
}

// Decodes the code point starting at s[i] (the text is valid UTF-8: it came from a Python str).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte sets the length and the payload mask. For bytes 0xC3 0xA9, len is 2 and the mask
  // 0x1F keeps 0x03, then (0x03 << 6) | 0x29 gives 0xE9. The loop also stops at the end of s.
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The White_Space property, as trimming uses it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters the quoted form writes as \u{...}: controls, format characters, separators other than the plain
// space, private-use characters, and combining marks (which would otherwise attach to the character before
// them), so that nothing in a message is invisible or ambiguous.
bool needs_escape(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range RANGES[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
      {0x483, 0x489},     {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : RANGES) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

std::string fill(std::string_view templ, const std::string& value) {
  std::string out;
  // Only the first {} is replaced. Without one, find gives npos, substr(0, npos) is the whole
  // template, and the value is appended at its end.
  const auto at = templ.find("{}");
  out.append(templ.substr(0, at));
  out.append(value);
  if (at != std::string_view::npos) out.append(templ.substr(at + 2));
  return out;
}

}  // namespace

BoosterOptions BoosterOptions::defaults() {
  BoosterOptions o;
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) o.values_[i] = default_value(OPTIONS[i]);
  return o;
}

BoosterOptions BoosterOptions::from_args(PyObject* args, PyObject* kwargs) {
  static const std::vector<Param> params = option_params();
  const Args a("_Booster", params, args, kwargs);
  BoosterOptions o;
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    PyObject* obj = a.get(i);
    // An argument not passed takes the spec's default. None clears the option only for specs that
    // accept None; otherwise it goes through convert like any other value.
    if (obj == nullptr) {
      o.values_[i] = default_value(OPTIONS[i]);
    } else if (obj == Py_None && OPTIONS[i].accepts_none) {
      o.values_[i] = std::monostate{};
    } else {
      o.values_[i] = convert(OPTIONS[i], obj);
    }
  }
  return o;
}

std::optional<float> BoosterOptions::opt_f32(std::size_t i) const {
  if (!given(i)) return std::nullopt;
  return f32(i);
}

std::optional<double> BoosterOptions::opt_f64(std::size_t i) const {
  if (!given(i)) return std::nullopt;
  return f64(i);
}

std::string normalise(Normalise how, std::string_view text) {
  std::string_view s = text;
  if (how == Normalise::TrimLower) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
    // Walks back from the last byte over continuation bytes (10xxxxxx) to the lead byte of the
    // last code point, then drops that whole code point if it is a space.
    while (!s.empty()) {
      std::size_t start = s.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      if (!is_unicode_space(decode_at(s, start, len))) break;
      s.remove_suffix(s.size() - start);
    }
  }
  // Only TrimLower trims. Every mode but None lowercases ASCII A-Z alone, and LowerDashToUnder
  // also turns '-' into '_'.
  std::string out(s);
  if (how == Normalise::None) return out;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (how == Normalise::LowerDashToUnder && c == '-') c = '_';
  }
  return out;
}

std::string quoted(std::string_view text) {
  static const char* const HEX = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (needs_escape(c)) {
          std::string hex;
          for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), HEX[v & 0xF]);
          out += "\\u{" + hex + "}";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<std::uint8_t> parse_choice(std::size_t option, const std::string* text) {
  // A null text yields no choice. Otherwise the normalised text must equal an alias exactly, and
  // the first matching alias decides the choice.
  if (text == nullptr) return std::nullopt;
  const OptionSpec& o = OPTIONS[option];
  const std::string norm = normalise(o.normalise, *text);
  for (const Alias& a : o.aliases) {
    if (a.text == norm) return a.choice;
  }
  throw PbError::invalid_config(fill(o.unknown_message, o.quote_unknown ? quoted(norm) : norm));
}

std::string booster_text_signature() {
  std::string sig = "_Booster(";
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    const OptionSpec& o = OPTIONS[i];
    if (i > 0) sig += ", ";
    sig.append(o.name);
    sig += '=';
    // std::to_string(0.1) would give 0.100000, which is why the Float case asks Python for the
    // repr, 0.1.
    switch (o.dflt.tag) {
      case Default::Tag::None: sig += "None"; break;
      case Default::Tag::Int: sig += std::to_string(o.dflt.i); break;
      case Default::Tag::Bool: sig += o.dflt.b ? "True" : "False"; break;
      case Default::Tag::Float: {
        // Python's own repr of the default, so the signature reads back to the same value.
        Ref f(check(PyFloat_FromDouble(o.dflt.f)));
        Ref r(check(PyObject_Repr(f.get())));
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(r.get(), &len);
        if (s == nullptr) throw PyErrorSet{};
        sig.append(s, static_cast<std::size_t>(len));
        break;
      }
    }
  }
  sig += ")";
  return sig;
}

}  // namespace kelvarion::py
