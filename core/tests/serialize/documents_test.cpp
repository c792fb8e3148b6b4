#include "serialize/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "serialize/binary_doc.h"
#include "serialize/json_doc.h"
#include "test_support.h"
#include "util/cancel.h"

namespace {

using namespace kelvarion;
using serialize::decode_doc_json;
using serialize::decode_multiclass_json;
using serialize::encode_multiclass_json;
using serialize::from_json;
using serialize::to_json;
using test_support::error_of;

// A valid model with a categorical axis, an approximate mode, class labels, a Tweedie tag and a correction.
engine::Model valid_model() {
  engine::Model m;
  m.f0 = -1.5f;
  engine::ObliviousTree t;
  t.splits = {{0, 2, false}, {1, 1, true}};
  t.leaves = {0.5f, -0.5f, 0.25f, 1e-3f, 7.0f, 8.0f, -9.0f, 3e-8f};
  t.depth = 2;
  m.trees.push_back({0.75f, t});
  m.grids = {{{-1.0f, 0.0f}, 4, 0}, {{0.5f}, 3, 0}};
  m.provenance = {{data::FeatureId{0}, data::AxisKind::numeric()},
                  {data::FeatureId{1}, data::AxisKind::categorical(cat::TsEncodingId{0})}};
  m.link = loss::Link::Log;
  m.mode = engine::Approximate{"soup of 4 bags"};
  m.schema.feature_names = {"age", "region"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::categorical(cat::TsEncodingId{0})};
  cat::CatEncoder e;
  e.raw = data::FeatureId{1};
  e.id = cat::TsEncodingId{0};
  e.levels = {{"x", {"x"}, 0.25f, 1, 3.0f}, {"y", {"y"}, 0.75f, 2, 1.5f}};
  e.base = 0.4f;
  e.config = {cat::KFold{5}, cat::Fixed{2.5f}, cat::CatTarget::Mean, 16, 2, 10.0f};
  m.schema.cat_encoders.encoders = {e};
  m.schema.class_labels = std::vector<std::string>{"low", "high"};
  m.schema.objective = {loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  m.correction = engine::CorrectionBank{{{{0}, {2}, {{0, 0, 1, 1}}, {0.125, -0.5}}}};
  return m;
}

// The smallest valid model: an intercept, no axes.
engine::Model bare_model() {
  engine::Model m;
  m.f0 = 0.5f;
  m.link = loss::Link::Log;
  m.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return m;
}

engine::MultiClassModel valid_multiclass() {
  engine::MultiClassModel mc;
  for (float f0 : {0.25f, -0.25f, 0.0f}) {
    engine::Model c = valid_model();
    c.f0 = f0;
    c.link = loss::Link::Identity;
    c.mode = engine::Exact{};
    c.schema.class_labels.reset();
    c.schema.objective = {loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
    mc.classes.push_back(c);
  }
  mc.class_labels = {"a", "b", "c"};
  return mc;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(ModelJson, RoundTripsEqualFieldByField) {
  for (const engine::Model& m : {valid_model(), bare_model()}) {
    ASSERT_EQ(error_of([&] { m.validate(); }), "no error");
    const std::string text = to_json(m);
    EXPECT_EQ(from_json(text), m);
    EXPECT_EQ(decode_doc_json(text), m);
    // The text is the document of the model with versions 1 and 2, written once.
    EXPECT_EQ(text, serialize::encode_doc_json(serialize::ModelDoc{1, 2, m}));
    EXPECT_EQ(text.rfind("{\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"model\": {\n", 0), 0u);
    EXPECT_NE(text.back(), '\n');
  }
}

TEST(ModelJson, BinaryAndJsonCarryTheSameModel) {
  const engine::Model m = valid_model();
  const engine::Model via_bytes = serialize::from_bincode(serialize::to_bincode(m));
  EXPECT_EQ(to_json(via_bytes), to_json(m));
  const engine::MultiClassModel mc = valid_multiclass();
  EXPECT_EQ(encode_multiclass_json(serialize::decode_multiclass(serialize::encode_multiclass(mc))),
            encode_multiclass_json(mc));
}

// The writer validates first; a failure keeps its own kind and nothing is written.
TEST(ModelJson, WriterRefusesInvalidModels) {
  struct Case {
    const char* what;
    engine::Model model;
    const char* error;
  };
  engine::Model nan_f0 = valid_model();
  nan_f0.f0 = std::numeric_limits<float>::quiet_NaN();
  engine::Model version = valid_model();
  version.schema_version = 3;
  engine::Model inf_leaf = valid_model();
  inf_leaf.trees[0].second.leaves[7] = std::numeric_limits<float>::infinity();
  engine::Model short_prov = valid_model();
  short_prov.provenance.pop_back();
  const Case cases[] = {
      {"non-finite f0", nan_f0, "invalid input: model f0 must be finite, got NaN"},
      {"model schema_version", version, "serialization: model schema_version 3 != build schema_version 2"},
      {"non-finite leaf", inf_leaf, "invalid input: tree 0 leaf 7 must be finite, got inf"},
      {"provenance length", short_prov, "shape mismatch: model grids len 2 != provenance len 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { to_json(c.model); }), c.error) << c.what;
}

// Found by fuzzing: a binary document whose encoder held a non-finite value was accepted, and the JSON writer
// then put null in its place, which no reader accepts. Every f32 of an encoder must be finite, in the readers
// and writers of both encodings alike; finite extremes still travel through JSON unchanged.
TEST(ModelJson, EncoderValuesMustBeFiniteSoThatTheJsonTextReadsBack) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    void (*spoil)(cat::CatEncoder&);
    const char* error;
  };
  const std::string prefix = "invalid input: categorical encoder FeatureId(1)/TsEncodingId(0) ";
  const Case cases[] = {
      {[](cat::CatEncoder& e) { e.base = inf; }, "base must be finite, got inf"},
      {[](cat::CatEncoder& e) { e.levels[1].encoding = nan; }, "level 1 encoding must be finite, got NaN"},
      {[](cat::CatEncoder& e) { e.levels[0].weight = -inf; }, "level 0 weight must be finite, got -inf"},
      {[](cat::CatEncoder& e) { e.config.min_data_per_group = nan; }, "min_data_per_group must be finite, got NaN"},
      {[](cat::CatEncoder& e) { e.config.smooth = cat::Fixed{inf}; }, "Smooth::Fixed m must be finite, got inf"},
  };
  for (const Case& c : cases) {
    engine::Model m = valid_model();
    c.spoil(m.schema.cat_encoders.encoders[0]);
    const std::vector<std::uint8_t> unchecked = serialize::binary::encode_doc(serialize::ModelDoc{1, 2, m});
    const std::string error = prefix + c.error;
    EXPECT_EQ(error_of([&] { serialize::from_bincode(unchecked); }), error);
    EXPECT_EQ(error_of([&] { serialize::to_bincode(m); }), error);
    EXPECT_EQ(error_of([&] { to_json(m); }), error);
    // Why: written without the check, the value becomes null, which the reader refuses.
    const std::string unreadable = error_of([&] { from_json(serialize::encode_doc_json({1, 2, m})); });
    EXPECT_EQ(unreadable.rfind("serialization: invalid type: null, expected f32 at line ", 0), 0u) << unreadable;
  }
  engine::Model extreme = valid_model();
  cat::CatEncoder& e = extreme.schema.cat_encoders.encoders[0];
  e.base = std::numeric_limits<float>::max();
  e.levels[0].weight = -std::numeric_limits<float>::denorm_min();
  e.config.min_data_per_group = std::numeric_limits<float>::lowest();
  EXPECT_EQ(from_json(to_json(extreme)), extreme);
}

// Correction values are f64 in both documents but scored in f32: one finite in f64 and past the largest finite
// f32 would predict an infinity while the tables stayed finite. Readers and writers of both encodings, single
// and multiclass, refuse it as they refuse a leaf of that size; the largest finite f32 itself still loads.
TEST(ModelJson, CorrectionValuesMustBeFiniteAsF32) {
  constexpr double F32_MAX = std::numeric_limits<float>::max();
  struct Case {
    double value;
    const char* got;  // null: the value loads
  };
  const Case cases[] = {
      {3.5e38, "inf"},
      {-3.5e38, "-inf"},
      {std::nextafter(F32_MAX, HUGE_VAL), "inf"},
      {1e300, "inf"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "NaN"},
      {F32_MAX, nullptr},
      {-F32_MAX, nullptr},
  };
  for (const Case& c : cases) {
    engine::Model m = valid_model();
    m.correction->tables[0].values[1] = c.value;
    engine::MultiClassModel mc = valid_multiclass();
    mc.classes[2].correction->tables[0].values[1] = c.value;
    // The documents as written without validation.
    const std::vector<std::uint8_t> bytes = serialize::binary::encode_doc(serialize::ModelDoc{1, 2, m});
    std::vector<std::uint8_t> mc_bytes(serialize::MULTICLASS_MAGIC.begin(), serialize::MULTICLASS_MAGIC.end());
    const std::vector<std::uint8_t> mc_body = serialize::binary::encode_doc(serialize::MultiClassDoc{.model = mc});
    mc_bytes.insert(mc_bytes.end(), mc_body.begin(), mc_body.end());
    const std::string text = serialize::encode_doc_json({1, 2, m});
    const std::string mc_text = serialize::write_json(serialize::MultiClassDoc{.model = mc});
    const std::string what = "value " + std::to_string(c.value);
    if (c.got == nullptr) {
      EXPECT_EQ(serialize::from_bincode(bytes), m) << what;
      EXPECT_EQ(from_json(text), m) << what;
      EXPECT_EQ(serialize::decode_multiclass(mc_bytes), mc) << what;
      EXPECT_EQ(decode_multiclass_json(mc_text), mc) << what;
      EXPECT_EQ(serialize::to_bincode(m), bytes) << what;
      continue;
    }
    const std::string error = std::string("invalid input: correction table 0 value 1 must be finite, got ") + c.got;
    EXPECT_EQ(error_of([&] { serialize::from_bincode(bytes); }), error) << what;
    EXPECT_EQ(error_of([&] { serialize::decode_multiclass(mc_bytes); }), error) << what;
    EXPECT_EQ(error_of([&] { serialize::to_bincode(m); }), error) << what;
    EXPECT_EQ(error_of([&] { to_json(m); }), error) << what;
    EXPECT_EQ(error_of([&] { encode_multiclass_json(mc); }), error) << what;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(error_of([&] { from_json(text); }), error) << what;
      EXPECT_EQ(error_of([&] { decode_multiclass_json(mc_text); }), error) << what;
    } else {
      // JSON carries no infinity or NaN: the writer's null is refused by the reader.
      const std::string unreadable = error_of([&] { from_json(text); });
      EXPECT_EQ(unreadable.rfind("serialization: invalid type: null, expected f64 at line ", 0), 0u) << unreadable;
    }
  }
}

// After parsing: format version, then schema version, then the model's own validation.
TEST(ModelJson, ReaderChecksVersionsThenModel) {
  const std::string text = to_json(valid_model());
  const std::string head = "{\n  \"format_version\": 1,\n  \"schema_version\": 2,";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {replaced(text, head, "{\n  \"format_version\": 2,\n  \"schema_version\": 2,"),
       "serialization: unsupported format_version 2 (this build supports exactly 1)"},
      {replaced(text, head, "{\n  \"format_version\": 1,\n  \"schema_version\": 3,"),
       "serialization: unsupported schema_version 3 (this build supports exactly 2)"},
      {replaced(text, head, "{\n  \"format_version\": 0,\n  \"schema_version\": 3,"),
       "serialization: unsupported format_version 0 (this build supports exactly 1)"},
      {replaced(text, "\"schema_version\": 2,\n    \"correction\"", "\"schema_version\": 7,\n    \"correction\""),
       "serialization: model schema_version 7 != build schema_version 2"},
      {replaced(text, "\"f0\": -1.5", "\"f0\": 1e39"), "invalid input: model f0 must be finite, got inf"},
      {replaced(text, "\"n_bins\": 4", "\"n_bins\": 5"),
       "invalid input: grid 0 n_bins 5 inconsistent with 2 borders"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { from_json(c.text); }), c.error) << c.error;

  // The stray brace sits on the line after the document's last line.
  const auto last_line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_EQ(error_of([&] { from_json(text + "\n}"); }),
            "serialization: trailing characters at line " + std::to_string(last_line + 1) + " column 1");
}

TEST(MulticlassJson, RoundTripAndEnvelope) {
  const engine::MultiClassModel mc = valid_multiclass();
  const std::string text = encode_multiclass_json(mc);
  EXPECT_EQ(text.rfind("{\n  \"kind\": \"kelvarion-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 2,\n"
                       "  \"model\": {\n    \"classes\": [\n",
                       0),
            0u);
  EXPECT_EQ(decode_multiclass_json(text), mc);
  // Every class keeps its own complete model: grids appear once per class.
  std::size_t grids = 0;
  for (auto at = text.find("\"grids\""); at != std::string::npos; at = text.find("\"grids\"", at + 1)) ++grids;
  EXPECT_EQ(grids, 3u);
}

TEST(MulticlassJson, WriterValidates) {
  engine::MultiClassModel one = valid_multiclass();
  one.classes.resize(1);
  one.class_labels.resize(1);
  EXPECT_EQ(error_of([&] { encode_multiclass_json(one); }),
            "invalid input: multiclass model must have >= 2 classes, got 1");
  engine::MultiClassModel labels = valid_multiclass();
  labels.class_labels.pop_back();
  EXPECT_EQ(error_of([&] { encode_multiclass_json(labels); }),
            "shape mismatch: multiclass class_labels len 2 != class count 3");
}

// After parsing: kind, format version, schema version, then the multiclass validation.
TEST(MulticlassJson, ReaderChecksEnvelopeInOrder) {
  const std::string text = encode_multiclass_json(valid_multiclass());
  const std::string head = "\"kind\": \"kelvarion-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 2,";
  auto envelope = [&](const char* kind, int format, int schema) {
    return replaced(text, head,
                    std::string("\"kind\": ") + kind + ",\n  \"format_version\": " + std::to_string(format) +
                        ",\n  \"schema_version\": " + std::to_string(schema) + ",");
  };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {envelope("\"x\"", 2, 3), "serialization: not a multiclass envelope: kind \"x\" != \"kelvarion-multiclass\""},
      {envelope("\"kelvarion-multiclass \"", 1, 2),
       "serialization: not a multiclass envelope: kind \"kelvarion-multiclass \" != \"kelvarion-multiclass\""},
      {envelope("\"q\\\"\\n\"", 1, 2),
       "serialization: not a multiclass envelope: kind \"q\\\"\\n\" != \"kelvarion-multiclass\""},
      {envelope("\"kelvarion-multiclass\"", 2, 3),
       "serialization: unsupported multiclass format_version 2 (this build supports exactly 1)"},
      {envelope("\"kelvarion-multiclass\"", 1, 3),
       "serialization: unsupported schema_version 3 (this build supports exactly 2)"},
      {replaced(text, "\"class_labels\": [\n      \"a\",", "\"class_labels\": ["),
       "shape mismatch: multiclass class_labels len 2 != class count 3"},
      {"KVMC" + text, "serialization: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { decode_multiclass_json(c.text); }), c.error) << c.error;

  // The envelope's own schema_version is the last line of the model object.
  const std::string inner = replaced(text, "\"schema_version\": 2\n  }\n}", "\"schema_version\": 5\n  }\n}");
  EXPECT_EQ(error_of([&] { decode_multiclass_json(inner); }),
            "serialization: multiclass schema_version 5 != build schema_version 2");
}

TEST(DocumentKinds, EachReaderRefusesTheOtherDocument) {
  const std::string single = to_json(valid_model());
  const std::string multi = encode_multiclass_json(valid_multiclass());
  EXPECT_EQ(error_of([&] { from_json(multi); }).rfind("serialization: missing field `f0` at line ", 0), 0u);
  EXPECT_EQ(error_of([&] { decode_multiclass_json(single); }).rfind("serialization: missing field `classes` at line ", 0),
            0u);
}

TEST(DocumentSteps, BuildAndFinishSingleDocuments) {
  const engine::Model m = valid_model();
  const serialize::ModelDoc doc = serialize::make_model_doc(m);
  EXPECT_EQ(doc.format_version, 1u);
  EXPECT_EQ(doc.schema_version, 2u);
  EXPECT_EQ(doc.model, m);
  EXPECT_EQ(serialize::finish_model_doc(serialize::ModelDoc(doc)), m);

  serialize::ModelDoc both = doc;
  both.format_version = 9;
  both.schema_version = 9;
  both.model.f0 = std::numeric_limits<float>::infinity();
  // Versions are judged before the model.
  EXPECT_EQ(error_of([&] { serialize::finish_model_doc(std::move(both)); }),
            "serialization: unsupported format_version 9 (this build supports exactly 1)");

  const serialize::MultiClassDoc env = serialize::make_multiclass_doc(valid_multiclass());
  EXPECT_EQ(env.kind, "kelvarion-multiclass");
  EXPECT_EQ(env.format_version, 1u);
  EXPECT_EQ(env.schema_version, 2u);
  EXPECT_EQ(env.model, valid_multiclass());
  EXPECT_EQ(error_of([&] { serialize::validate_multiclass_doc(env); }), "no error");
}

// Every cut of a JSON document ends inside a value or a container, so the reader reports the end of the
// text, whichever token the cut splits (a number, a literal, an escape, a multi-byte character).
TEST(DamagedDocuments, EveryCutOfTheJsonTextIsAnEndOfText) {
  engine::Model m = valid_model();
  m.schema.feature_names[0] = "\xc3\xa9ge\t\"q\"";  // two-byte character and escapes to cut through
  const std::string text = to_json(m);
  for (std::size_t len = 0; len < text.size(); ++len) {
    const std::string err = error_of([&] { from_json(std::string_view(text).substr(0, len)); });
    EXPECT_EQ(err.rfind("serialization: EOF while parsing ", 0), 0u) << len << ": " << err;
  }
}

// A changed byte of a binary document is either refused with an error of the shared type or read as a model
// that the rest of the system can use: it validates and can be written again in both encodings.
TEST(DamagedDocuments, EveryChangedByteIsRefusedOrReadAsAUsableModel) {
  const std::vector<std::uint8_t> single = serialize::to_bincode(valid_model());
  const std::vector<std::uint8_t> multi = serialize::encode_multiclass(valid_multiclass());
  std::size_t accepted = 0;
  for (const auto* doc : {&single, &multi}) {
    for (std::size_t i = 0; i < doc->size(); ++i) {
      for (const std::uint8_t v : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{250},
                                   std::uint8_t{251}, std::uint8_t{252}, std::uint8_t{253}, std::uint8_t{255},
                                   static_cast<std::uint8_t>((*doc)[i] ^ 0x40u)}) {
        std::vector<std::uint8_t> b = *doc;
        if (b[i] == v) continue;
        b[i] = v;
        std::string written = "not read";
        const std::string err = error_of([&] {
          if (doc == &single) {
            const engine::Model got = serialize::from_bincode(b);
            written = error_of([&] { (void)serialize::to_bincode(got), (void)to_json(got); });
          } else {
            const engine::MultiClassModel got = serialize::decode_multiclass(b);
            written = error_of([&] {
              (void)serialize::encode_multiclass(got), (void)encode_multiclass_json(got);
            });
          }
        });
        if (err == "no error") {
          ++accepted;
          EXPECT_EQ(written, "no error") << "byte " << i << " set to " << int{v};
        }
      }
    }
  }
  // Changed leaf values and labels are still models: the check above did run on some of them.
  EXPECT_GT(accepted, 0u);
}

// The same for a changed character of a JSON document: a digit, a sign, a quote, a bracket or a letter put in
// place of any character is refused or read as a model that validates and writes again.
TEST(DamagedDocuments, EveryChangedJsonCharacterIsRefusedOrReadAsAUsableModel) {
  const std::string text = to_json(valid_model());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char c : {'0', '9', '-', '"', '[', '}', 'e', ' '}) {
      if (text[i] == c) continue;
      std::string t = text;
      t[i] = c;
      std::string written = "not read";
      const std::string err = error_of([&] {
        const engine::Model got = from_json(t);
        written = error_of([&] { (void)serialize::to_bincode(got), (void)to_json(got); });
      });
      if (err == "no error") {
        ++accepted;
        EXPECT_EQ(written, "no error") << "character " << i << " set to " << c;
      }
    }
  }
  EXPECT_GT(accepted, 0u);
}

namespace {

// The valid model with its tree repeated until each document of it spans several checks for cancellation.
engine::Model many_tree_model(std::size_t n_trees) {
  engine::Model m = valid_model();
  m.trees.resize(n_trees, m.trees.front());
  return m;
}

}  // namespace

TEST(DocumentCancel, ReadersAndWritersCheckThroughoutALargeDocumentAndStopWhenAsked) {
  const engine::Model model = many_tree_model(40000);
  const std::string json = to_json(model);
  const std::vector<std::uint8_t> bytes = serialize::to_bincode(model);
  ASSERT_GT(bytes.size(), 4 * util::BYTES_PER_CANCEL_CHECK);
  // Each pass with its document's length; what it gives, for comparison with an unscoped pass.
  struct Pass {
    const char* name;
    std::size_t length;
    std::function<std::string()> run;
  };
  const auto text_of = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  const std::vector<Pass> passes = {
      {"to_json", json.size(), [&] { return to_json(model); }},
      {"from_json", json.size(), [&] { return to_json(from_json(json)); }},
      {"to_bincode", bytes.size(), [&] { return text_of(serialize::to_bincode(model)); }},
      {"from_bincode", bytes.size(), [&] { return text_of(serialize::to_bincode(serialize::from_bincode(bytes))); }},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    const std::string plain = pass.run();
    // A poll that never says stop is asked all along the document, and changes nothing.
    std::size_t polls = 0;
    {
      util::CancelScope scope([&] { return ++polls == 0; }, std::chrono::nanoseconds{0});
      EXPECT_EQ(pass.run(), plain);
    }
    EXPECT_GE(polls, pass.length / util::BYTES_PER_CANCEL_CHECK - 1);
    // One that says stop at its third question ends the pass there.
    polls = 0;
    util::CancelScope scope([&] { return ++polls == 3; }, std::chrono::nanoseconds{0});
    EXPECT_THROW(pass.run(), util::Cancelled);
    EXPECT_EQ(polls, 3u);
  }
}
