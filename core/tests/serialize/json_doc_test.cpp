/*
 * Tests the JSON document layer for single-model and multiclass documents, in both directions. The
 * writer is pinned to an exact pretty layout, and the round trips must give back equal documents.
 * The reader must accept other forms of the same data: compact text, reordered or unknown keys,
 * records as arrays, and unit variants as one-key objects. Bad input must be refused with an exact
 * message and a line/column position. `small_model` and `rich_model` build the fixtures, and
 * `doc_of` wraps them in an envelope. `squash` and `replaced` turn the writer's output into the
 * edited inputs the reader tests feed back.
 */
#include "serialize/json_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error.h"
#include "test_support.h"

namespace {

using namespace kelvarion;
using serialize::ModelDoc;
using serialize::MultiClassDoc;
using serialize::read_model_doc_json;
using serialize::read_multiclass_doc_json;
using serialize::write_json;
using test_support::error_of;

// One numeric axis, one tree of depth 1; the leaves exercise the number layout.
engine::Model small_model() {
  engine::Model m;
  m.f0 = 0.1f;
  engine::ObliviousTree t;
  // The split is written as `axis` 0, `bin_le` 1, `missing_left` true, in that field order.
  t.splits = {{0, 1, true}};
  // The leaves are always an array of eight whatever the depth; the reader refuses seven or nine.
  // The values hit each layout path: -0.0 must keep its sign, 1e-7 and 1e13 fall just outside
  // fixed notation, and 16777216 (2^24) stays fixed with a trailing ".0".
  t.leaves = {-0.25f, 1e-7f, -0.0f, 16777216.0f, 1e13f, 0.0f, 0.0f, 0.0f};
  t.depth = 1;
  m.trees.push_back({2.0f, t});
  // Borders {0.1, 2.5}, then `n_bins` 4 and `missing_bin` 0, as they appear under `grids`.
  m.grids.push_back({{0.1f, 2.5f}, 4, 0});
  m.provenance.push_back({data::FeatureId{0}, data::AxisKind::numeric()});
  m.link = loss::Link::Log;
  m.mode = engine::Exact{};
  // The quote and backslash must be escaped, while the two-byte UTF-8 sequence is written as raw
  // bytes.
  m.schema.feature_names = {"a\"b\\c\xc3\xa9"};
  m.schema.feature_kinds = {data::AxisKind::numeric()};
  // With no Tweedie power, `tweedie_rho` is written as an explicit null.
  m.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return m;
}

// Every enumeration variant, every optional present, a categorical axis and a correction table.
engine::Model rich_model() {
  engine::Model m;
  m.f0 = -1.5f;
  engine::ObliviousTree t;
  // Two splits at depth 2: the first has `missing_left` false, the second true, so both boolean
  // values are written.
  t.splits = {{0, 2, false}, {1, 1, true}};
  t.leaves = {0.5f, -0.5f, 0.25f, 1e-3f, 7.0f, 8.0f, -9.0f, 3e-8f};
  t.depth = 2;
  m.trees.push_back({0.75f, t});
  m.grids = {{{-1.0f, 0.0f}, 4, 0}, {{0.5f}, 3, 0}};
  m.provenance = {{data::FeatureId{0}, data::AxisKind::numeric()},
                  {data::FeatureId{1}, data::AxisKind::categorical(cat::TsEncodingId{0})}};
  m.link = loss::Link::Log;
  // The reason text holds quotes and a newline, to check escaping inside a variant's payload
  // object.
  m.mode = engine::Approximate{"bagged \"soup\"\n"};
  m.schema.feature_names = {"age", "region"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::categorical(cat::TsEncodingId{0})};
  cat::CatEncoder e0;
  e0.raw = data::FeatureId{1};
  e0.id = cat::TsEncodingId{0};
  // Each level is written as label, members, encoding, bin, weight; the second level has two
  // members.
  e0.levels = {{"x", {"x"}, 0.25f, 1, 3.0f}, {"__kelvarion_rare__", {"p", "q"}, 0.75f, 2, 1.5f}};
  e0.base = 0.4f;
  // Fields in written order: leakage, smooth, target, target_borders, one_hot_max_size,
  // min_data_per_group.
  e0.config = {cat::KFold{5}, cat::Fixed{2.5f}, cat::CatTarget::LogMean, 16, 2, 10.0f};
  // `e1` and `e2` start as copies and change only what they need. Together the three encoders
  // cover leakage KFold/Ordered/LeaveOneOut, smoothing Fixed/Auto and targets LogMean/Mean. `e1`
  // also has an empty level list.
  cat::CatEncoder e1 = e0;
  e1.id = cat::TsEncodingId{1};
  e1.levels = {};
  e1.config = {cat::Ordered{3}, cat::Auto{}, cat::CatTarget::Mean, 8, 4, 0.0f};
  cat::CatEncoder e2 = e1;
  e2.id = cat::TsEncodingId{2};
  e2.config.leakage = cat::LeaveOneOut{};
  m.schema.cat_encoders.encoders = {e0, e1, e2};
  m.schema.class_labels = std::vector<std::string>{"neg", "pos"};
  m.schema.objective = {loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  // One table: axes [0], shape [2], one bin-to-cell map [0,0,1,1] and values [0.125, -1e-9], so a
  // double in exponent form is written too.
  m.correction = engine::CorrectionBank{{{{0}, {2}, {{0, 0, 1, 1}}, {0.125, -1e-9}}}};
  return m;
}

// Format version 1 and schema version 2, matching the first keys of the golden text.
ModelDoc doc_of(engine::Model m) { return ModelDoc{1, 2, std::move(m)}; }

// The text without white space outside strings, for looking up fragments independently of indentation.
std::string squash(const std::string& text) {
  // Strings are copied whole. A backslash inside a string also copies the next character, so an
  // escaped quote does not end the string. Outside strings, only spaces and newlines are dropped;
  // tabs and carriage returns are kept.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // The escaped character is taken as is. This relies on writer output, where a backslash is
        // never the last character.
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// `text` with the first occurrence of `from` replaced (which must occur).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` is recorded as a test failure, and the text is returned unchanged so the
  // calling test can go on.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The position suffix of a failure at `offset` of a one-line text.
std::string at_column(std::size_t offset) { return " at line 1 column " + std::to_string(offset + 1); }

}  // namespace

// The pretty layout indents by two spaces, puts every array element on its own line and writes an
// empty container as `[]`. `schema_version` appears both in the envelope and inside the model.
TEST(JsonDocWriter, GoldenTextOfSmallModel) {
  // The raw string is closed around the feature name so that its UTF-8 bytes can be spliced in as
  // a plain literal, then reopened.
  const std::string expected = R"({
  "format_version": 1,
  "schema_version": 2,
  "model": {
    "f0": 0.1,
    "trees": [
      [
        2.0,
        {
          "splits": [
            {
              "axis": 0,
              "bin_le": 1,
              "missing_left": true
            }
          ],
          "leaves": [
            -0.25,
            1e-7,
            -0.0,
            16777216.0,
            1e+13,
            0.0,
            0.0,
            0.0
          ],
          "depth": 1
        }
      ]
    ],
    "grids": [
      {
        "borders": [
          0.1,
          2.5
        ],
        "n_bins": 4,
        "missing_bin": 0
      }
    ],
    "provenance": [
      {
        "raw": 0,
        "kind": "Numeric"
      }
    ],
    "link": "Log",
    "mode": "Exact",
    "schema": {
      "feature_names": [
        "a\"b\\c)"
                               "\xc3\xa9"
                               R"("
      ],
      "feature_kinds": [
        "Numeric"
      ],
      "cat_encoders": {
        "encoders": []
      },
      "class_labels": null,
      "objective": {
        "link": "Log",
        "loss": "Poisson",
        "tweedie_rho": null
      }
    },
    "schema_version": 2,
    "correction": null
  }
})";
  EXPECT_EQ(write_json(doc_of(small_model())), expected);
}

// Searching squashed text makes each fragment independent of indentation. Variants with a payload
// are written as one-key objects holding a record, and unit variants as a bare string.
TEST(JsonDocWriter, EnumerationsAndOptionalsOfRichModel) {
  const std::string text = squash(write_json(doc_of(rich_model())));
  const char* fragments[] = {
      R"("kind":{"CategoricalTS":{"encoding":0}})",
      R"("feature_kinds":["Numeric",{"CategoricalTS":{"encoding":0}}])",
      R"("mode":{"Approximate":{"reason":"bagged \"soup\"\n"}})",
      R"("config":{"leakage":{"KFold":{"k":5}},"smooth":{"Fixed":{"m":2.5}},"target":"LogMean","target_borders":16,"one_hot_max_size":2,"min_data_per_group":10.0})",
      R"("leakage":{"Ordered":{"n_perms":3}},"smooth":"Auto","target":"Mean")",
      R"("leakage":"LeaveOneOut")",
      R"({"label":"__kelvarion_rare__","members":["p","q"],"encoding":0.75,"bin":2,"weight":1.5})",
      R"("class_labels":["neg","pos"])",
      R"("objective":{"link":"Log","loss":"Tweedie","tweedie_rho":1.5})",
      R"("correction":{"tables":[{"axes":[0],"shape":[2],"bin_to_cell":[[0,0,1,1]],"values":[0.125,-1e-9]}]})",
      R"("levels":[],"base":0.4)",
      R"("leaves":[0.5,-0.5,0.25,0.001,7.0,8.0,-9.0,3e-8])",
  };
  for (const char* f : fragments) EXPECT_NE(text.find(f), std::string::npos) << f;
}

TEST(JsonDocRoundTrip, ModelsReadBackEqual) {
  // `engine::Model{}` adds the default model, with everything empty and every optional absent.
  for (const engine::Model& m : {small_model(), rich_model(), engine::Model{}}) {
    const ModelDoc doc = doc_of(m);
    const ModelDoc back = read_model_doc_json(write_json(doc));
    EXPECT_EQ(back, doc);
    // Absent optionals come back absent, -0 keeps its sign.
    EXPECT_EQ(back.model.correction.has_value(), m.correction.has_value());
    EXPECT_EQ(back.model.schema.class_labels.has_value(), m.schema.class_labels.has_value());
  }
  const ModelDoc back = read_model_doc_json(write_json(doc_of(small_model())));
  // Leaf index 2 is -0.0f. `-0.0f == 0.0f`, so the equality checks above cannot see a lost sign;
  // `signbit` can.
  EXPECT_TRUE(std::signbit(back.model.trees[0].second.leaves[2]));
}

TEST(JsonDocRoundTrip, MulticlassEnvelope) {
  MultiClassDoc doc;
  engine::Model c0 = small_model();
  // Each class model uses the identity link with a Softmax objective.
  c0.link = loss::Link::Identity;
  c0.schema.objective = {loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
  engine::Model c1 = c0;
  c1.f0 = -0.1f;
  doc.model.classes = {c0, c1};
  doc.model.class_labels = {"a", "b"};
  const std::string text = write_json(doc);
  // The multiclass envelope starts with its `kind` key, before the two versions; the class models
  // then follow in the single-model layout.
  const std::string head =
      "{\n  \"kind\": \"kelvarion-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"model\": {\n"
      "    \"classes\": [\n      {\n        \"f0\": 0.1,";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The same text must read back as an equal document.
  EXPECT_EQ(read_multiclass_doc_json(text), doc);
}

// A non-finite tweedie_rho is written as null and reads back absent; a non-finite leaf is written as null and
// the document then fails to read (validation keeps such models from being written by the entry points).
TEST(JsonDocRoundTrip, NonFiniteFloatsWrittenAsNull) {
  engine::Model m = small_model();
  m.schema.objective.tweedie_rho = std::numeric_limits<float>::quiet_NaN();
  const ModelDoc back = read_model_doc_json(write_json(doc_of(m)));
  EXPECT_FALSE(back.model.schema.objective.tweedie_rho.has_value());

  // Leaf index 5 becomes infinite. In the squashed text it must sit between the 1e+13 of index 4
  // and the 0.0 of index 6.
  m.trees[0].second.leaves[5] = std::numeric_limits<float>::infinity();
  const std::string text = write_json(doc_of(m));
  EXPECT_NE(squash(text).find("1e+13,null,0.0"), std::string::npos);
  // Leaves are read as f32, which has no null form, so reading the whole document fails.
  EXPECT_NE(error_of([&] { read_model_doc_json(text); }).find("serialization: invalid type: null, expected f32 at line "),
            std::string::npos);
}

// Forms the reader accepts beside the written one; each reads as the small model (or the noted change).
TEST(JsonDocReader, AcceptedForms) {
  // `base` is the compact form, with no white space outside strings. Every edited case starts from
  // it, so the markers match exactly once.
  const std::string base = squash(write_json(doc_of(small_model())));
  const engine::Model small = small_model();

  struct Case {
    const char* what;
    std::string text;
  };
  // Each entry pairs a label, used in failure messages, with a text that must read without error.
  const Case cases[] = {
      {"pretty text as written", write_json(doc_of(small))},
      {"compact text", base},
      {"keys in another order",
       // The versions moved behind the model: drop them in front, and put them before the final brace.
       replaced(replaced(base, R"({"format_version":1,"schema_version":2,"model":)", R"({"model":)"),
                R"("correction":null}})", R"("correction":null},"schema_version":2,"format_version":1})")},
      {"unknown keys at several levels",
       replaced(replaced(replaced(base, R"("f0":0.1,)", R"("zz":{"deep":[[{"a":null}],"x"]},"f0":0.1,)"),
                         R"("axis":0,)", R"("axis":0,"note":"n",)"),
                R"("format_version":1,)", R"("format_version":1,"extra":[1,2,3],)")},
      {"correction left out", replaced(base, R"(,"correction":null)", "")},
      {"class_labels and tweedie_rho left out",
       replaced(replaced(base, R"("class_labels":null,)", ""), R"(,"tweedie_rho":null)", "")},
      {"unit variants as one-key objects",
       replaced(replaced(replaced(base, R"("mode":"Exact")", R"("mode":{"Exact":null})"), R"("link":"Log")",
                         R"("link":{"Log":null})"),
                R"("kind":"Numeric")", R"("kind":{"Numeric":null})")},
      {"integers where floats are stored", replaced(replaced(base, "[2.0,", "[2,"), "16777216.0", "16777216")},
      {"records as arrays",
       replaced(replaced(replaced(base, R"({"axis":0,"bin_le":1,"missing_left":true})", "[0,1,true]"),
                         R"({"raw":0,"kind":"Numeric"})", R"([0,"Numeric"])"),
                R"({"link":"Log","loss":"Poisson","tweedie_rho":null})", R"(["Log","Poisson",null])")},
      {"white space around the document", " \n\t" + base + "\r\n "},
      {"document as an array",
       replaced(base, R"({"format_version":1,"schema_version":2,"model":)", "[1,2,").substr(0, base.size() - 43) + "]"},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    ModelDoc doc;
    // `error_of` yields "no error" when the call does not throw; otherwise it yields the message.
    const std::string err = error_of([&] { doc = read_model_doc_json(text); });
    EXPECT_EQ(err, "no error") << c.what;
    EXPECT_EQ(doc, doc_of(small)) << c.what;
  }
}

TEST(JsonDocReader, ModelAsArrayWithAndWithoutCorrection) {
  // As an array, the model's fields come in declaration order: f0, trees, grids, provenance, link,
  // mode, schema, schema_version. The trailing correction may be left out.
  const std::string eight =
      R"({"format_version":1,"schema_version":2,"model":[0.5,[],[],[],"Identity","Exact",)"
      R"({"feature_names":[],"feature_kinds":[],"cat_encoders":{"encoders":[]},"class_labels":null,)"
      R"("objective":{"link":"Identity","loss":"SquaredError","tweedie_rho":null}},2]})";
  engine::Model expected;
  expected.f0 = 0.5f;
  EXPECT_EQ(read_model_doc_json(eight).model, expected);

  std::string nine = replaced(eight, "},2]}", "},2,{\"tables\":[]}]}");
  // An empty correction table list is present, not absent, so the expected model must say so.
  expected.correction = engine::CorrectionBank{};
  EXPECT_EQ(read_model_doc_json(nine).model, expected);

  // Dropping the schema version leaves seven elements. The error is placed at the model array's
  // closing bracket, two characters from the end, and still names nine elements.
  const std::string seven = replaced(eight, "}},2]}", "}}]}");
  EXPECT_EQ(error_of([&] { read_model_doc_json(seven); }),
            "serialization: invalid length 7, expected struct Model with 9 elements" +
                at_column(seven.size() - 2));
}

// Each edit rewrites one variant of the rich model in another accepted form. These are a payload
// record with extra or skipped keys, a payload as an array, or a unit variant as `{name: null}`.
// Every edit must read back equal to the unedited document.
TEST(JsonDocReader, PayloadVariantsInEveryForm) {
  const std::string base = squash(write_json(doc_of(rich_model())));
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {R"("kind":{"CategoricalTS":{"encoding":0}})", R"("kind":{"CategoricalTS":[0]})"},
      {R"("mode":{"Approximate":{"reason":"bagged \"soup\"\n"}})",
       R"("mode":{"Approximate":{"skip":{"reason":"no"},"reason":"bagged \"soup\"\n","more":[]}})"},
      {R"("mode":{"Approximate":{"reason":"bagged \"soup\"\n"}})", R"("mode":{"Approximate":["bagged \"soup\"\n"]})"},
      {R"({"KFold":{"k":5}})", R"({"KFold":[5]})"},
      {R"({"Fixed":{"m":2.5}})", R"({"Fixed":{"m":2.5,"unused":true}})"},
      {R"("smooth":"Auto")", R"("smooth":{"Auto":null})"},
      {R"("leakage":"LeaveOneOut")", R"("leakage":{"LeaveOneOut":null})"},
      {R"({"Ordered":{"n_perms":3}})", R"({"Ordered":[3]})"},
      {R"("target":"LogMean")", R"("target":{"LogMean":null})"},
  };
  const ModelDoc expected = doc_of(rich_model());
  for (const auto& c : cases) {
    ModelDoc doc;
    EXPECT_EQ(error_of([&] { doc = read_model_doc_json(replaced(base, c.from, c.to)); }), "no error") << c.to;
    EXPECT_EQ(doc, expected) << c.to;
  }
}

// Refusals with exact texts; the position is that of the offending character, located independently in
// the text by the marker (the first occurrence at or after the marker's own first occurrence).
TEST(JsonDocReader, RefusalsWithExactTexts) {
  const std::string base = squash(write_json(doc_of(small_model())));
  struct Case {
    std::string text;
    std::string message;
    std::size_t offset;
  };
  // `pos` finds the first occurrence of a marker and adds `skip` to reach the offending character.
  // For example, `"\"Exact\":1}"` with skip 8 lands on the `1`.
  auto with = [&](const std::string& from, const std::string& to) { return replaced(base, from, to); };
  auto pos = [](const std::string& text, const std::string& marker, std::size_t skip = 0) {
    return text.find(marker) + skip;
  };
  std::vector<Case> cases;
  auto add = [&](std::string text, std::string message, std::size_t offset) {
    cases.push_back({std::move(text), std::move(message), offset});
  };
  {
    const std::string t = with(R"("schema_version":2,"model")", R"("schema_version":2,"schema_version":2,"model")");
    // The position is the second `schema_version` key, found by searching again from one past the
    // first occurrence.
    add(t, "duplicate field `schema_version`", t.find(R"("schema_version")", t.find(R"("schema_version")") + 1));
  }
  {
    const std::string t = with(R"("correction":null)", R"("correction":null,"correction":null)");
    // `rfind` picks the last occurrence, which is the repeated key.
    add(t, "duplicate field `correction`", t.rfind(R"("correction")"));
  }
  {
    const std::string t = with(R"("f0":0.1,)", "");
    // A missing field is reported where the object closes. In compact text ending in `}}`, that is
    // the model's brace at `size - 2`.
    add(t, "missing field `f0`", t.size() - 2);
  }
  {
    const std::string t = with(R"("schema_version":2,"correction")", R"("correction")");
    add(t, "missing field `schema_version`", t.size() - 2);
  }
  {
    const std::string t = base + "  x";
    // The position is the `x`; the spaces before it are passed over.
    add(t, "trailing characters", t.size() - 1);
  }
  {
    const std::string t = with(R"("leaves":[-0.25,)", R"("leaves":[)");
    // Seven leaves: the marker finds the last leaf, and skip 3 moves past its "0.0" to the closing
    // bracket, where the length is checked.
    add(t, "invalid length 7, expected an array of length 8", pos(t, "0.0],\"depth\"", 3));
  }
  {
    const std::string t = with(R"("leaves":[-0.25,)", R"("leaves":[1,-0.25,)");
    // With nine leaves, the error points at the first character of the ninth element.
    add(t, "trailing characters", pos(t, "0.0],\"depth\""));
  }
  {
    const std::string t = with(R"("leaves":[-0.25,)", R"("leaves":[null,)");
    add(t, "invalid type: null, expected f32", pos(t, "null,1e-7"));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":"Approximate")");
    // `Approximate` carries a payload, so its bare-string unit form is refused.
    add(t, "invalid type: unit variant, expected struct variant", pos(t, "\"Approximate\""));
  }
  {
    const std::string t = with(R"("link":"Log")", R"("link":"Logarithm")");
    add(t, "unknown variant `Logarithm`, expected one of `Identity`, `Log`, `Logit`", pos(t, "\"Logarithm\""));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{"Fuzzy":null})");
    add(t, "unknown variant `Fuzzy`, expected `Exact` or `Approximate`", pos(t, "\"Fuzzy\""));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":5)");
    // A number is neither a variant name nor a one-key object, so the reader reports that it
    // expected a value.
    add(t, "expected value", pos(t, "5,\"schema\""));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{})");
    add(t, "expected value", pos(t, "{},\"schema\"", 1));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{3:null})");
    add(t, "key must be a string", pos(t, "3:null"));
  }
  {
    // A NUL byte is a character of the text, not its end.
    const std::string t = with(R"("mode":"Exact")", std::string("\"mode\":{") + '\0' + ":null}");
    // The marker is built as a one-character string, because a `const char*` marker would stop at
    // the NUL and be empty.
    add(t, "key must be a string", pos(t, std::string(1, '\0')));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{"Exact":null,"Approximate":null})");
    // A variant object must have exactly one key; the second key is refused at the comma before
    // it.
    add(t, "expected value", pos(t, ",\"Approximate\""));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{"Exact":1})");
    add(t, "invalid type: integer `1`, expected unit", pos(t, "\"Exact\":1}", 8));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{"Approximate":"why"})");
    add(t, "invalid type: string \"why\", expected struct variant ExactnessMode::Approximate", pos(t, "\"why\""));
  }
  {
    const std::string t = with(R"("mode":"Exact")", R"("mode":{"Approximate":{}})");
    // The missing payload field is reported at the closing brace of the empty payload object.
    add(t, "missing field `reason`", pos(t, "{}}", 1));
  }
  {
    const std::string t = with(R"("kind":"Numeric")", R"("kind":"CategoricalTS")");
    add(t, "invalid type: unit variant, expected struct variant", pos(t, "\"CategoricalTS\""));
  }
  {
    const std::string t = with(R"("kind":"Numeric")", R"("kind":{"CategoricalTS":[]})");
    add(t, "invalid length 0, expected struct variant AxisKind::CategoricalTS with 1 element", pos(t, "[]}", 1));
  }
  {
    const std::string t = with(R"("kind":"Numeric")", R"("kind":{"CategoricalTS":{"encoding":256}})");
    // The encoding id must fit in eight bits, so 256 is refused.
    add(t, "invalid value: integer `256`, expected u8", pos(t, "256"));
  }
  {
    const std::string t = with(R"("n_bins":4)", R"("n_bins":70000)");
    // `n_bins` is read as u16, so 70000 is refused.
    add(t, "invalid value: integer `70000`, expected u16", pos(t, "70000"));
  }
  {
    const std::string t = with(R"("bin_le":1)", R"("bin_le":-1)");
    add(t, "invalid value: integer `-1`, expected u8", pos(t, "-1,"));
  }
  {
    const std::string t = with(R"("axis":0)", R"("axis":1.5)");
    // An integer field refuses any number written with a fraction, even when it could be
    // converted.
    add(t, "invalid type: floating point `1.5`, expected u32", pos(t, "1.5"));
  }
  {
    const std::string t = with(R"("axis":0)", R"("axis":4294967296)");
    // 4294967296 is 2^32, one past the u32 range.
    add(t, "invalid value: integer `4294967296`, expected u32", pos(t, "4294967296"));
  }
  {
    const std::string t = with(R"("axis":0)", R"("axis":"0")");
    add(t, "invalid type: string \"0\", expected u32", pos(t, "\"0\""));
  }
  {
    const std::string t = with(R"("missing_left":true)", R"("missing_left":1)");
    add(t, "invalid type: integer `1`, expected a boolean", pos(t, "1}],\"leaves\""));
  }
  {
    const std::string t = with(R"("grids":[)", R"("grids":{"a":1},"unused":[)");
    // The original grid array moves under an unknown key, so the only fault left is the map where
    // a sequence is expected.
    add(t, "invalid type: map, expected a sequence", pos(t, "{\"a\":1}"));
  }
  {
    const std::string t = with(R"("splits":[{"axis":0,"bin_le":1,"missing_left":true}])", R"("splits":["s"])");
    add(t, "invalid type: string \"s\", expected struct Split", pos(t, "\"s\""));
  }
  {
    const std::string t = with(R"({"axis":0,"bin_le":1,"missing_left":true})", "[0,1]");
    add(t, "invalid length 2, expected struct Split with 3 elements", pos(t, "[0,1]", 4));
  }
  {
    const std::string t = with(R"({"axis":0,"bin_le":1,"missing_left":true})", "[0,1,true,5]");
    add(t, "trailing characters", pos(t, "5]"));
  }
  {
    const std::string t = with(R"({"axis":0,"bin_le":1,"missing_left":true})", "[0,1,true,]");
    // Skip 5 moves past "true," to the closing bracket, where the trailing comma is reported.
    add(t, "trailing comma", pos(t, "true,]", 5));
  }
  {
    const std::string schema_obj_start = R"("schema":{)";
    const auto s0 = base.find(schema_obj_start);
    // `s1` is the brace that closes the schema object, found just before the model's own
    // `schema_version`. Keeping the text from `s1 + 1` splices the four-element array in place of
    // the whole schema.
    const auto s1 = base.find(R"(},"schema_version")", s0);
    const std::string t = base.substr(0, s0) +
                          R"("schema":[["n"],["Numeric"],{"encoders":[]},null])" +
                          base.substr(s1 + 1);
    add(t, "invalid length 4, expected struct ModelSchema with 5 elements", pos(t, "null],\"schema_version\"", 4));
  }
  {
    const std::string t = with(R"("trees":[[2.0,)", R"("trees":[[2.0],[2.0,)");
    // A one-element pair is inserted before the real tree. The error points at its closing
    // bracket, 4 characters into `[2.0]`.
    add(t, "invalid length 1, expected a tuple of size 2", pos(t, "[2.0]", 4));
  }
  {
    const std::string t = with(R"("feature_names":[)", R"("feature_names":[7,)");
    add(t, "invalid type: integer `7`, expected a string", pos(t, "[7,", 1));
  }
  {
    const std::string t = with(R"("f0":0.1)", R"("f0":1e400)");
    // 1e400 is outside the double range, so it is refused before any narrowing to f32.
    add(t, "number out of range", pos(t, "1e400"));
  }
  {
    const std::string t = with(R"("model":{)", R"("model":7,"x":{)");
    // The real model object moves under an unknown key `x`, so only the integer in place of the
    // model is at fault.
    add(t, "invalid type: integer `7`, expected struct Model", pos(t, "7,"));
  }
  // Whole envelopes as arrays, read as format_version, schema_version, model. Offsets are 0-based:
  // 1 is the `-`, 4 and 6 are closing brackets or braces, and 5 is the `t` of `true`.
  add("[-1,2]", "invalid value: integer `-1`, expected u32", 1);
  add("[1,2]", "invalid length 2, expected struct ModelDoc with 3 elements", 4);
  add("[1,2,true]", "invalid type: boolean `true`, expected struct Model", 5);
  add("[1,2,{}]", "missing field `f0`", 6);
  add("\"doc\"", "invalid type: string \"doc\", expected struct ModelDoc", 0);

  for (const auto& c : cases) {
    // Every refusal has the "serialization: " prefix and the line/column suffix; the message sits
    // between them.
    EXPECT_EQ(error_of([&] { read_model_doc_json(c.text); }), "serialization: " + c.message + at_column(c.offset))
        << c.text;
  }
}

TEST(JsonDocReader, CutShortOrEmpty) {
  const std::string base = write_json(doc_of(small_model()));
  // Empty input has no character to point at, so the column is 0.
  EXPECT_EQ(error_of([&] { read_model_doc_json(""); }), "serialization: EOF while parsing a value at line 1 column 0");
  const std::string cut = base.substr(0, base.size() / 2);
  // Only the prefix is checked, since the construct left open depends on where the halfway cut
  // falls.
  EXPECT_NE(error_of([&] { read_model_doc_json(cut); }).find("serialization: EOF while parsing"), std::string::npos);
}

// The documents' records need fewer than ten levels; the reader still counts, so deeply nested input inside a
// record field fails cleanly instead of exhausting the stack.
TEST(JsonDocReader, DeepNestingInsideFieldsFailsCleanly) {
  const std::string base = squash(write_json(doc_of(small_model())));
  const std::string nested = std::string(100000, '[');
  // The expected message is the type mismatch for the first element, so the bracket run fails
  // where a string was expected.
  const std::string t = replaced(base, R"("feature_names":[)", R"("feature_names":)" + nested);
  const std::string err = error_of([&] { read_model_doc_json(t); });
  EXPECT_NE(err.find("serialization: invalid type: sequence, expected a string"), std::string::npos) << err;

  // Unknown keys may hold values of any depth; they are passed over.
  const std::string deep_unknown =
      replaced(base, R"("f0":0.1,)", R"("skip":)" + std::string(100000, '[') + std::string(100000, ']') + ",\"f0\":0.1,");
  ModelDoc doc;
  EXPECT_EQ(error_of([&] { doc = read_model_doc_json(deep_unknown); }), "no error");
  EXPECT_EQ(doc, doc_of(small_model()));
}

TEST(JsonDocReader, DocumentKindsAreNotInterchangeable) {
  MultiClassDoc mc;
  mc.model.classes = {small_model(), small_model()};
  mc.model.class_labels = {"a", "b"};
  const std::string mc_text = write_json(mc);
  const std::string single_text = write_json(doc_of(small_model()));
  // `rfind(prefix, 0) == 0` checks that the message starts with the prefix, leaving the position
  // open. The class models are not at the place of a model's fields, so `f0` is the first missing
  // field.
  EXPECT_EQ(error_of([&] { read_model_doc_json(mc_text); }).rfind("serialization: missing field `f0` at line ", 0), 0u);
  EXPECT_EQ(error_of([&] { read_multiclass_doc_json(single_text); })
                .rfind("serialization: missing field `classes` at line ", 0),
            0u);
  // Every other field present: the envelope's own required key is reported.
  const std::string no_kind =
      R"({"model":{"classes":[],"class_labels":[],"schema_version":2},"format_version":1,"schema_version":2})";
  // Every other field is present, so the missing `kind` is reported at the document's final brace.
  EXPECT_EQ(error_of([&] { read_multiclass_doc_json(no_kind); }),
            "serialization: missing field `kind`" + at_column(no_kind.size() - 1));
}
