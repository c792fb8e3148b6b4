// Document entry points: the only ways a model is written to or read from a JSON or binary document, with the
// envelope and version checks and the model validation on both sides. Every failure is a PbError; reader and
// writer failures are of the serialization kind, validation failures keep their own kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.h"
#include "serialize/doc.h"

namespace kelvarion::serialize {

// ---- Shared steps of both encodings (documents.cpp) ----------------------------------------------------

// Validates the model (its failure unchanged), then copies it into a document with versions 1 and 2.
ModelDoc make_model_doc(const engine::Model& model);
// Validates the multiclass model, then copies it into an envelope with the kind and versions 1 and 2.
MultiClassDoc make_multiclass_doc(const engine::MultiClassModel& model);

// After a single-model document has been read: format version, schema version, then Model::validate; returns
// the model taken out of the document.
engine::Model finish_model_doc(ModelDoc&& doc);

// Envelope checks in order: kind, format version, schema version, then MultiClassModel::validate.
void validate_multiclass_doc(const MultiClassDoc& doc);

// ---- JSON (documents.cpp, over json_doc.h) ---------------------------------------------------------------

// Pretty-printed text of an already built document (no validation here).
std::string encode_doc_json(const ModelDoc& doc);
// Parses a ModelDoc, then finish_model_doc.
engine::Model decode_doc_json(std::string_view text);
// Validates, builds the envelope and writes it.
std::string encode_multiclass_json(const engine::MultiClassModel& model);
// Parses a MultiClassDoc, then validate_multiclass_doc.
engine::MultiClassModel decode_multiclass_json(std::string_view text);

// Model::validate, then the document text.
std::string to_json(const engine::Model& model);
inline engine::Model from_json(std::string_view text) { return decode_doc_json(text); }

// ---- Binary (implemented in binary_doc.cpp) ----------------------------------------------------------

// Validates, then the document bytes with no prefix.
std::vector<std::uint8_t> encode_model(const engine::Model& model);
// Decode, trailing bytes ("trailing bytes after ModelDoc: decoded {}, input {}"), then finish_model_doc.
engine::Model decode_doc(std::span<const std::uint8_t> bytes);
// Validates, then "KVMC" followed by the envelope bytes.
std::vector<std::uint8_t> encode_multiclass(const engine::MultiClassModel& model);
// Magic, decode, trailing bytes ("trailing bytes after MultiClassDoc: decoded {}, body {}"), then
// validate_multiclass_doc.
engine::MultiClassModel decode_multiclass(std::span<const std::uint8_t> bytes);

inline std::vector<std::uint8_t> to_bincode(const engine::Model& model) { return encode_model(model); }
inline engine::Model from_bincode(std::span<const std::uint8_t> bytes) { return decode_doc(bytes); }

}  // namespace kelvarion::serialize
