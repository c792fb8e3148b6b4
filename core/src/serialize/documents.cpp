#include "serialize/documents.h"

#include <utility>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

using util::str;

namespace {

// Debug-quoted text for the envelope message: double quotes around it, with quotes, backslashes and control
// characters escaped so that a hostile kind cannot make the message ambiguous.
std::string quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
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
        if (b < 0x20 || b == 0x7F) {
          hex_escape(out, b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the second block of control characters.
          hex_escape(out, static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ModelDoc make_model_doc(const engine::Model& model) {
  model.validate();
  ModelDoc doc;
  doc.format_version = FORMAT_VERSION;
  doc.schema_version = SCHEMA_VERSION;
  doc.model = model;
  return doc;
}

MultiClassDoc make_multiclass_doc(const engine::MultiClassModel& model) {
  model.validate();
  MultiClassDoc doc;
  doc.kind = std::string(MULTICLASS_KIND);
  doc.format_version = FORMAT_VERSION;
  doc.schema_version = SCHEMA_VERSION;
  doc.model.classes = model.classes;
  doc.model.class_labels = model.class_labels;
  doc.model.schema_version = model.schema_version;
  return doc;
}

engine::Model finish_model_doc(ModelDoc&& doc) {
  if (doc.format_version != FORMAT_VERSION) {
    throw PbError::serialization(str("unsupported format_version ", doc.format_version,
                                     " (this build supports exactly ", FORMAT_VERSION, ")"));
  }
  if (doc.schema_version != SCHEMA_VERSION) {
    throw PbError::serialization(str("unsupported schema_version ", doc.schema_version,
                                     " (this build supports exactly ", SCHEMA_VERSION, ")"));
  }
  doc.model.validate();
  return std::move(doc.model);
}

void validate_multiclass_doc(const MultiClassDoc& doc) {
  if (doc.kind != MULTICLASS_KIND) {
    throw PbError::serialization(
        str("not a multiclass envelope: kind ", quoted(doc.kind), " != ", quoted(MULTICLASS_KIND)));
  }
  if (doc.format_version != FORMAT_VERSION) {
    throw PbError::serialization(str("unsupported multiclass format_version ", doc.format_version,
                                     " (this build supports exactly ", FORMAT_VERSION, ")"));
  }
  if (doc.schema_version != SCHEMA_VERSION) {
    throw PbError::serialization(str("unsupported schema_version ", doc.schema_version,
                                     " (this build supports exactly ", SCHEMA_VERSION, ")"));
  }
  doc.model.validate();
}

}  // namespace kelvarion::serialize
