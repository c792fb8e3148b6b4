/*
 * Builds document envelopes from models and checks documents after they are read back, linking
 * both to the JSON writer and readers. Writing validates the model before anything is copied into
 * a document. Reading checks the kind and versions before validating the model, so a version
 * mismatch is reported ahead of any content failure. Kind and version mismatches throw
 * serialization PbErrors; failures from validate pass through uncaught.
 */
#include "serialize/documents.h"

#include <utility>

#include "error.h"
#include "serialize/json.h"
#include "serialize/json_doc.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

using util::str;


ModelDoc make_model_doc(const engine::Model& model) {
  // Validation comes first, so an invalid model never reaches a document.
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
  // Example: a document with format_version 2 fails with "unsupported format_version 2 (this build
  // supports exactly 1)" before its schema version or model is looked at.
  if (doc.format_version != FORMAT_VERSION) {
    throw PbError::serialization(str("unsupported format_version ", doc.format_version,
                                     " (this build supports exactly ", FORMAT_VERSION, ")"));
  }
  if (doc.schema_version != SCHEMA_VERSION) {
    throw PbError::serialization(str("unsupported schema_version ", doc.schema_version,
                                     " (this build supports exactly ", SCHEMA_VERSION, ")"));
  }
  doc.model.validate();
  // The model is moved out, leaving doc's model in a moved-from state.
  return std::move(doc.model);
}

void validate_multiclass_doc(const MultiClassDoc& doc) {
  // The kind is checked first, so a wrong envelope is named before its versions.
  if (doc.kind != MULTICLASS_KIND) {
    throw PbError::serialization(
        str("not a multiclass envelope: kind ", debug_quoted(doc.kind), " != ", debug_quoted(MULTICLASS_KIND)));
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

std::string encode_doc_json(const ModelDoc& doc) { return write_json(doc); }

engine::Model decode_doc_json(std::string_view text) { return finish_model_doc(read_model_doc_json(text)); }

std::string encode_multiclass_json(const engine::MultiClassModel& model) {
  return write_json(make_multiclass_doc(model));
}

engine::MultiClassModel decode_multiclass_json(std::string_view text) {
  MultiClassDoc doc = read_multiclass_doc_json(text);
  // Validation runs on the document before its model is moved out.
  validate_multiclass_doc(doc);
  return std::move(doc.model);
}

std::string to_json(const engine::Model& model) { return encode_doc_json(make_model_doc(model)); }

}  // namespace kelvarion::serialize
