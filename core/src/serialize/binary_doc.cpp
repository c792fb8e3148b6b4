/*
 * Turns model documents into bytes and back: encoding builds a document from a model and writes it
 * field by field, decoding reads one document, refuses any bytes left over and hands back the
 * model. The multiclass form puts MULTICLASS_MAGIC before its document and checks it before
 * reading.
 */
#include "serialize/binary_doc.h"

#include <algorithm>
#include <utility>

#include "error.h"
#include "serialize/documents.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

namespace binary {

std::vector<std::uint8_t> encode_doc(const ModelDoc& doc) {
  bincode::Writer w;
  put(w, doc);
  return w.take();
}

std::vector<std::uint8_t> encode_doc(const MultiClassDoc& doc) {
  bincode::Writer w;
  put(w, doc);
  return w.take();
}

Decoded<ModelDoc> decode_model_doc(std::span<const std::uint8_t> bytes) {
  bincode::Reader r(bytes);
  Decoded<ModelDoc> out;
  get(r, out.doc);
  // The reader's position after the document is the byte count it used.
  out.consumed = r.position();
  return out;
}

Decoded<MultiClassDoc> decode_multiclass_doc(std::span<const std::uint8_t> body) {
  bincode::Reader r(body);
  Decoded<MultiClassDoc> out;
  get(r, out.doc);
  out.consumed = r.position();
  return out;
}

}  // namespace binary

// ---- Entry points declared in documents.h ---------------------------------------------------------------

std::vector<std::uint8_t> encode_model(const engine::Model& model) {
  return binary::encode_doc(make_model_doc(model));
}

engine::Model decode_doc(std::span<const std::uint8_t> bytes) {
  auto decoded = binary::decode_model_doc(bytes);
  // A decode that stops early means the input holds more than one document's bytes, which is
  // refused.
  if (decoded.consumed != bytes.size()) {
    throw PbError::serialization(
        util::str("trailing bytes after ModelDoc: decoded ", decoded.consumed, ", input ", bytes.size()));
  }
  return finish_model_doc(std::move(decoded.doc));
}

std::vector<std::uint8_t> encode_multiclass(const engine::MultiClassModel& model) {
  const MultiClassDoc doc = make_multiclass_doc(model);
  bincode::Writer w;
  // The magic characters are written one byte each, ahead of the document and outside it.
  for (const char c : MULTICLASS_MAGIC) w.u8(static_cast<std::uint8_t>(c));
  binary::put(w, doc);
  return w.take();
}

engine::MultiClassModel decode_multiclass(std::span<const std::uint8_t> bytes) {
  const std::size_t magic_len = MULTICLASS_MAGIC.size();
  // A short input fails here before the comparison could read past its end.
  if (bytes.size() < magic_len ||
      !std::equal(MULTICLASS_MAGIC.begin(), MULTICLASS_MAGIC.end(), bytes.begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; })) {
    throw PbError::serialization("not a kelvarion multiclass model (missing magic prefix)");
  }
  const auto body = bytes.subspan(magic_len);
  auto decoded = binary::decode_multiclass_doc(body);
  // Compared with the body, since the magic prefix was cut off.
  if (decoded.consumed != body.size()) {
    throw PbError::serialization(
        util::str("trailing bytes after MultiClassDoc: decoded ", decoded.consumed, ", body ", body.size()));
  }
  // The document is validated before its model is moved out.
  validate_multiclass_doc(decoded.doc);
  return std::move(decoded.doc.model);
}

}  // namespace kelvarion::serialize
