// JSON encoding of the model documents: each record written as an object with its fields in declared order
// and read back from an object (keys in any order, unknown keys passed over) or an array of its field values;
// enumerations as a bare variant name or a one-key object holding the payload.
#pragma once

#include <string>
#include <string_view>

#include "serialize/doc.h"

namespace kelvarion::serialize {

// Pretty-printed text of a document; nothing is validated here.
std::string write_json(const ModelDoc& doc);
std::string write_json(const MultiClassDoc& doc);

// Parses the whole text as one document; checks shapes and types only (versions, kind and the model's
// invariants are the entry points'). Failures are serialization errors carrying the reader's message and
// position.
ModelDoc read_model_doc_json(std::string_view text);
MultiClassDoc read_multiclass_doc_json(std::string_view text);

}  // namespace kelvarion::serialize
