// Binary model documents: golden bytes of hand-built models, record forms of every enumeration, round trips,
// and every refusal of the readers (truncation, oversized lengths, trailing bytes, versions, bad tags, the
// multiclass prefix and envelope) with its exact text.
#include "serialize/binary_doc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "serialize/documents.h"
#include "test_support.h"

// A declared length must never size an allocation before the input backs it. To see that, this program
// replaces the global operator new with one that records the largest single request made while recording.
// g++ 12 takes the free() of a replaced operator delete for a mismatch with the operator new it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_recording.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvarion::serialize {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::error_of;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

template <class T>
Bytes put_bytes(const T& v) {
  bincode::Writer w;
  binary::put(w, v);
  return w.take();
}

template <class T>
T get_value(const Bytes& bytes) {
  bincode::Reader r(bytes);
  T v{};
  binary::get(r, v);
  EXPECT_EQ(r.remaining(), 0u);
  return v;
}

// The smallest complete model: intercept 0.5, no trees, no axes, Poisson with the log link.
engine::Model bare_model() {
  engine::Model m;
  m.f0 = 0.5f;
  m.link = loss::Link::Log;
  m.mode = engine::Exact{};
  m.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return m;
}

// Byte by byte: versions, f0, three empty lists, link Log, mode Exact, an empty schema with class labels
// absent, objective Log / Poisson without rho, schema_version 2, correction absent.
const Bytes BARE_DOC = {1, 2, 0, 0, 0, 63, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 0, 2, 0};

// One numeric and one categorical axis, one depth-1 tree, an approximate mode, a categorical encoder, a
// Tweedie objective and a one-axis correction table: every kind of field appears once.
engine::Model small_model() {
  engine::Model m;
  m.f0 = 1.0f;
  engine::ObliviousTree tree;
  tree.splits = {engine::Split{0, 1, true}};
  tree.leaves = {-1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  tree.depth = 1;
  m.trees = {{0.5f, tree}};
  m.grids = {data::BorderGrid{{0.5f}, 3, 0}, data::BorderGrid{{0.25f}, 3, 0}};
  const data::AxisKind cat_kind = data::AxisKind::categorical(cat::TsEncodingId{0});
  m.provenance = {data::AxisProvenance{data::FeatureId{0}, data::AxisKind::numeric()},
                  data::AxisProvenance{data::FeatureId{1}, cat_kind}};
  m.link = loss::Link::Log;
  m.mode = engine::Approximate{"soup"};
  m.schema.feature_names = {"age", "region"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), cat_kind};
  cat::CatEncoder enc;
  enc.raw = data::FeatureId{1};
  enc.id = cat::TsEncodingId{0};
  enc.levels = {cat::CatLevel{"A", {"A"}, 0.25f, 1, 3.0f}};
  enc.base = 0.5f;
  enc.config = cat::TsConfig{cat::KFold{5}, cat::Fixed{2.0f}, cat::CatTarget::Mean, 16, 2, 10.0f};
  m.schema.cat_encoders.encoders = {enc};
  m.schema.objective = {loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  m.correction = engine::CorrectionBank{{engine::CorrectionTable{{0}, {2}, {{0, 0, 1}}, {0.125, -0.125}}}};
  return m;
}

Bytes small_doc() {
  Bytes b = {1, 2};                            // format_version, schema_version
  append(b, {0, 0, 0x80, 0x3F});               // f0 1.0
  append(b, {1});                              // one tree
  append(b, {0, 0, 0, 0x3F});                  //   weight 0.5
  append(b, {1, 0, 1, 1});                     //   one split: axis 0, bin_le 1, missing_left true
  append(b, {0, 0, 0x80, 0xBF, 0, 0, 0, 0x40});  //   leaves -1.0, 2.0
  append(b, Bytes(24, 0));                     //   six more leaves 0.0, no count
  append(b, {1});                              //   depth
  append(b, {2});                              // two grids
  append(b, {1, 0, 0, 0, 0x3F, 3, 0});         //   borders [0.5], n_bins 3, missing_bin 0
  append(b, {1, 0, 0, 0x80, 0x3E, 3, 0});      //   borders [0.25], n_bins 3, missing_bin 0
  append(b, {2, 0, 0, 1, 1, 0});               // provenance: raw 0 Numeric; raw 1 CategoricalTS(0)
  append(b, {1});                              // link Log
  append(b, {1, 4});                           // mode Approximate, reason of 4 bytes
  append_text(b, "soup");
  append(b, {2, 3});                           // feature names
  append_text(b, "age");
  append(b, {6});
  append_text(b, "region");
  append(b, {2, 0, 1, 0});                     // feature kinds
  append(b, {1, 1, 0});                        // one encoder: raw 1, id 0
  append(b, {1, 1, 'A', 1, 1, 'A'});           //   one level: label "A", members ["A"]
  append(b, {0, 0, 0x80, 0x3E, 1, 0, 0, 0x40, 0x40});  //   encoding 0.25, bin 1, weight 3.0
  append(b, {0, 0, 0, 0x3F});                  //   base 0.5
  append(b, {1, 5, 0, 0, 0, 0, 0x40, 0, 16, 2, 0, 0, 0x20, 0x41});  //   KFold 5, Fixed 2.0, Mean, 16, 2, 10.0
  append(b, {0});                              // class labels absent
  append(b, {1, 4, 1, 0, 0, 0xC0, 0x3F});      // objective Log, Tweedie, rho 1.5
  append(b, {2});                              // model schema_version
  append(b, {1, 1});                           // correction present, one table
  append(b, {1, 0, 1, 2, 1, 3, 0, 0, 1, 2});   //   axes [0], shape [2], bin_to_cell [[0, 0, 1]], two values
  append(b, {0, 0, 0, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0xC0, 0xBF});  //   0.125, -0.125
  return b;
}

// Offset of `missing_left` of the first split in small_doc().
constexpr std::size_t SMALL_MISSING_LEFT = 14;

engine::Model class_model(float f0, float leaf) {
  engine::Model m;
  m.f0 = f0;
  engine::ObliviousTree tree;
  tree.splits = {engine::Split{0, 1, false}};
  tree.leaves = {leaf, -leaf, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  tree.depth = 1;
  m.trees = {{1.0f, tree}};
  m.grids = {data::BorderGrid{{1.5f}, 3, 0}};
  m.provenance = {data::AxisProvenance{data::FeatureId{0}, data::AxisKind::numeric()}};
  m.link = loss::Link::Identity;
  m.schema.feature_names = {"x"};
  m.schema.feature_kinds = {data::AxisKind::numeric()};
  m.schema.objective = {loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
  return m;
}

engine::MultiClassModel multiclass_model() {
  engine::MultiClassModel mc;
  mc.classes = {class_model(0.25f, 1.0f), class_model(-0.25f, 0.5f)};
  mc.class_labels = {"a", "b"};
  return mc;
}

std::string serr(const std::string& text) { return "serialization: " + text; }

TEST(BinaryDoc, BareModelIsTheTwentyByteDocument) {
  EXPECT_EQ(encode_model(bare_model()), BARE_DOC);
  EXPECT_EQ(decode_doc(BARE_DOC), bare_model());
  EXPECT_EQ(to_bincode(bare_model()), BARE_DOC);
  EXPECT_EQ(from_bincode(BARE_DOC), bare_model());
}

TEST(BinaryDoc, SmallModelGoldenBytesAndRoundTrip) {
  const engine::Model m = small_model();
  ASSERT_NO_THROW(m.validate());
  const Bytes bytes = encode_model(m);
  EXPECT_EQ(bytes, small_doc());
  ASSERT_EQ(bytes[SMALL_MISSING_LEFT], 1);
  const engine::Model back = decode_doc(bytes);
  EXPECT_EQ(back, m);
  EXPECT_EQ(std::get<engine::Approximate>(back.mode).reason, "soup");
  EXPECT_EQ(back.schema.objective.tweedie_rho, std::optional<float>(1.5f));
  EXPECT_FALSE(back.schema.class_labels.has_value());
}

TEST(BinaryDoc, RecordFormsOfEveryEnumerationAndNumberWidth) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"Numeric", put_bytes(data::AxisKind::numeric()), {0}},
      {"CategoricalTS", put_bytes(data::AxisKind::categorical(cat::TsEncodingId{7})), {1, 7}},
      {"Missing", put_bytes(data::AxisKind::missing()), {2}},
      {"Exact", put_bytes(engine::ExactnessMode{engine::Exact{}}), {0}},
      {"Approximate", put_bytes(engine::ExactnessMode{engine::Approximate{"ab"}}), {1, 2, 'a', 'b'}},
      {"Ordered", put_bytes(cat::LeakageScheme{cat::Ordered{3}}), {0, 3}},
      {"KFold", put_bytes(cat::LeakageScheme{cat::KFold{300}}), {1, 251, 44, 1}},
      {"LeaveOneOut", put_bytes(cat::LeakageScheme{cat::LeaveOneOut{}}), {2}},
      {"Fixed", put_bytes(cat::Smooth{cat::Fixed{0.5f}}), {0, 0, 0, 0, 0x3F}},
      {"Auto", put_bytes(cat::Smooth{cat::Auto{}}), {1}},
      {"LogMean", put_bytes(cat::CatTarget::LogMean), {1}},
      {"Logit", put_bytes(loss::Link::Logit), {2}},
      {"Softmax", put_bytes(loss::LossId::Softmax), {5}},
      {"n_bins 255", put_bytes(data::BorderGrid{{}, 255, 0}), {0, 251, 255, 0, 0}},
      {"n_bins 250", put_bytes(data::BorderGrid{{}, 250, 0}), {0, 250, 0}},
      {"raw feature 70000", put_bytes(data::AxisProvenance{data::FeatureId{70000}, data::AxisKind::missing()}),
       {252, 0x70, 0x11, 0x01, 0, 2}},
      {"split axis 300", put_bytes(engine::Split{300, 200, false}), {251, 44, 1, 200, 0}},
      {"rho absent", put_bytes(loss::ObjectiveTag{loss::Link::Identity, loss::LossId::SquaredError, {}}),
       {0, 0, 0}},
      {"labels present but empty", put_bytes(std::optional<std::vector<std::string>>(std::vector<std::string>{})),
       {1, 0}},
      {"labels absent", put_bytes(std::optional<std::vector<std::string>>()), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }

  // The payload-less variants read back as themselves; the encoding id travels as its one raw byte.
  EXPECT_EQ(get_value<cat::Smooth>({1}), cat::Smooth{cat::Auto{}});
  EXPECT_EQ(get_value<cat::LeakageScheme>({2}), cat::LeakageScheme{cat::LeaveOneOut{}});
  EXPECT_EQ(get_value<cat::LeakageScheme>({1, 251, 44, 1}), cat::LeakageScheme{cat::KFold{300}});
  EXPECT_EQ(get_value<data::AxisKind>({1, 200}), data::AxisKind::categorical(cat::TsEncodingId{200}));
  EXPECT_EQ(get_value<std::optional<std::vector<std::string>>>({1, 0}),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST(BinaryDoc, RoundTripsKeepEveryFieldAndTheAbsenceOfOptionalOnes) {
  std::vector<std::pair<const char*, engine::Model>> models;
  models.emplace_back("bare", bare_model());
  models.emplace_back("small", small_model());
  {
    // A classifier: labels present; LeaveOneOut with Auto smoothing; an empty correction bank is kept as
    // present, not dropped; a depth-2 tree still carries eight leaves.
    engine::Model m = small_model();
    m.link = loss::Link::Logit;
    m.mode = engine::Exact{};
    m.schema.objective = {loss::Link::Logit, loss::LossId::Logistic, std::nullopt};
    m.schema.class_labels = std::vector<std::string>{"no", "yes"};
    m.schema.cat_encoders.encoders[0].config.leakage = cat::LeaveOneOut{};
    m.schema.cat_encoders.encoders[0].config.smooth = cat::Auto{};
    m.schema.cat_encoders.encoders[0].config.target = cat::CatTarget::LogMean;
    m.trees[0].second.splits.push_back(engine::Split{1, 2, false});
    m.trees[0].second.depth = 2;
    m.trees[0].second.leaves = {1, 2, 3, 4, 5, 6, 7, 8};
    m.correction = engine::CorrectionBank{};
    models.emplace_back("classifier", m);
  }
  {
    // Non-ASCII text and an empty reason survive unchanged.
    engine::Model m = small_model();
    m.mode = engine::Approximate{""};
    m.schema.feature_names = {"\xC3\xA2ge", ""};
    m.schema.cat_encoders.encoders[0].config.leakage = cat::Ordered{4};
    models.emplace_back("texts", m);
  }
  for (const auto& [name, m] : models) {
    SCOPED_TRACE(name);
    ASSERT_NO_THROW(m.validate());
    const Bytes bytes = encode_model(m);
    EXPECT_EQ(decode_doc(bytes), m);
    EXPECT_EQ(encode_model(decode_doc(bytes)), bytes);
  }
}

TEST(BinaryDoc, LongerCountFormsReadAsTheirValue) {
  // Grids count 0 as (251, 0, 0) and trees count 0 as (252, 0, 0, 0, 0).
  Bytes b(BARE_DOC.begin(), BARE_DOC.begin() + 6);
  append(b, {252, 0, 0, 0, 0, 251, 0, 0});
  b.insert(b.end(), BARE_DOC.begin() + 8, BARE_DOC.end());
  EXPECT_EQ(decode_doc(b), bare_model());
}

TEST(BinaryDoc, ReadingRefusesEachMalformedFieldWithItsText) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  auto bare_with = [](std::size_t at, std::uint8_t value) {
    Bytes b = BARE_DOC;
    b[at] = value;
    return b;
  };
  auto small_with = [](std::size_t at, std::uint8_t value) {
    Bytes b = small_doc();
    b[at] = value;
    return b;
  };
  Bytes extra = BARE_DOC;
  extra.push_back(0);
  Bytes extra_and_bad_version = extra;
  extra_and_bad_version[0] = 2;
  Bytes both_versions_bad = BARE_DOC;
  both_versions_bad[0] = 2;
  both_versions_bad[1] = 3;
  const std::string variant = "OtherString(\"invalid value: integer `";
  const std::vector<Case> cases = {
      {"cut by one byte", Bytes(BARE_DOC.begin(), BARE_DOC.end() - 1), serr("UnexpectedEnd { additional: 1 }")},
      {"empty input", {}, serr("UnexpectedEnd { additional: 1 }")},
      {"one byte too many", extra, serr("trailing bytes after ModelDoc: decoded 20, input 21")},
      {"trailing bytes checked before versions", extra_and_bad_version,
       serr("trailing bytes after ModelDoc: decoded 20, input 21")},
      {"format_version 2", bare_with(0, 2), serr("unsupported format_version 2 (this build supports exactly 1)")},
      {"schema_version 3", bare_with(1, 3), serr("unsupported schema_version 3 (this build supports exactly 2)")},
      {"format checked before schema", both_versions_bad,
       serr("unsupported format_version 2 (this build supports exactly 1)")},
      {"model schema_version 3", bare_with(18, 3), serr("model schema_version 3 != build schema_version 2")},
      {"format_version reserved marker", bare_with(0, 255),
       serr("InvalidIntegerType { expected: U32, found: Reserved }")},
      {"link 3", bare_with(9, 3), serr(variant + "3`, expected variant index 0 <= i < 3\")")},
      {"mode 2", bare_with(10, 2), serr(variant + "2`, expected variant index 0 <= i < 2\")")},
      {"loss 6", bare_with(16, 6), serr(variant + "6`, expected variant index 0 <= i < 6\")")},
      {"class_labels tag 2", bare_with(14, 2),
       serr("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }")},
      {"tweedie_rho tag 7", bare_with(17, 7),
       serr("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 7 }")},
      {"correction tag 2", bare_with(19, 2),
       serr("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }")},
      {"missing_left 2", small_with(SMALL_MISSING_LEFT, 2), serr("InvalidBooleanValue(2)")},
      // Well formed but not a valid model: the validation failure keeps its own kind.
      {"objective link differs", bare_with(15, 2), "invalid input: schema objective link does not match model link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { decode_doc(c.bytes); }), c.error);
  }
}

TEST(BinaryDoc, EveryCutOfADocumentIsAnEndOfInputFailure) {
  const Bytes full = small_doc();
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string got = error_of([&] { decode_doc(cut); });
    EXPECT_EQ(got.rfind("serialization: UnexpectedEnd { additional: ", 0), 0u) << got;
  }
}

// The error text of `read`, which must refuse its input, and the largest single allocation it made.
template <class Read>
std::pair<std::string, std::size_t> refusal_and_largest_allocation(Read&& read) {
  g_largest = 0;
  g_recording = true;
  std::string error = error_of(std::forward<Read>(read));
  g_recording = false;
  return {error, g_largest.load()};
}

// At most one element of the largest record a document lists (a class model) per byte of input.
std::size_t allocation_bound(const Bytes& input) { return input.size() * sizeof(engine::Model); }

TEST(BinaryDoc, DeclaredLengthsTheInputCannotBackFailWithoutLargeAllocations) {
  const Bytes huge = {253, 255, 255, 255, 255, 255, 255, 255, 255};
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  Bytes trees = {1, 2, 0, 0, 0, 63};  // versions and f0, then 2^64 - 1 trees and nothing else
  append(trees, huge);
  Bytes names(BARE_DOC.begin(), BARE_DOC.begin() + 11);  // through mode, then 2^64 - 1 feature names
  append(names, huge);
  Bytes name_len(BARE_DOC.begin(), BARE_DOC.begin() + 11);  // one feature name of 2^64 - 1 bytes
  append(name_len, {1});
  append(name_len, huge);
  append(name_len, {'a', 'b'});
  Bytes bins = small_doc();
  // bin_to_cell of the correction table claims 2^64 - 1 lists instead of one.
  const std::size_t bin_to_cell_at = bins.size() - 16 - 1 - 4 - 1;
  ASSERT_EQ(bins[bin_to_cell_at], 1);
  ASSERT_EQ(bins[bin_to_cell_at + 1], 3);
  bins.erase(bins.begin() + static_cast<std::ptrdiff_t>(bin_to_cell_at));
  bins.insert(bins.begin() + static_cast<std::ptrdiff_t>(bin_to_cell_at), huge.begin(), huge.end());
  const std::vector<Case> cases = {
      {"tree count", trees, serr("UnexpectedEnd { additional: 4 }")},
      {"feature name count", names, serr("UnexpectedEnd { additional: 1 }")},
      {"feature name length", name_len, serr("UnexpectedEnd { additional: 18446744073709551613 }")},
      // The lists after the real one read the value bytes as counts and entries until the input runs out.
      {"bin_to_cell count", bins, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [got, largest] = refusal_and_largest_allocation([&] { decode_doc(c.bytes); });
    EXPECT_LE(largest, allocation_bound(c.bytes));
    if (c.error.empty()) {
      EXPECT_EQ(got.rfind("serialization: UnexpectedEnd { additional: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

// The largest count there is, 2^64 - 1, put in place of every byte of a document in turn: wherever it lands
// (a count, a string length, a value), the reader refuses the input without a reservation up front on the
// strength of the count, which would take a megabyte.
TEST(BinaryDoc, NoDeclaredCountSizesAnAllocationBeforeTheInputBacksIt) {
  const Bytes single = small_doc();
  const Bytes multi = encode_multiclass(multiclass_model());
  const Bytes largest_count = {253, 255, 255, 255, 255, 255, 255, 255, 255};
  for (const Bytes* doc : {&single, &multi}) {
    for (std::size_t at = 0; at < doc->size(); ++at) {
      Bytes b(doc->begin(), doc->begin() + static_cast<std::ptrdiff_t>(at));
      append(b, largest_count);
      b.insert(b.end(), doc->begin() + static_cast<std::ptrdiff_t>(at + 1), doc->end());
      const auto [error, largest] = refusal_and_largest_allocation([&] {
        if (doc == &single) {
          decode_doc(b);
        } else {
          decode_multiclass(b);
        }
      });
      EXPECT_NE(error, "no error");
      EXPECT_LE(largest, allocation_bound(b)) << (doc == &single ? "single" : "multiclass") << " at byte " << at;
    }
  }
}

TEST(BinaryDoc, WritersRefuseAnInvalidModelWithItsOwnFailure) {
  engine::Model bad = bare_model();
  bad.f0 = std::bit_cast<float>(0x7FC00000u);
  EXPECT_EQ(error_of([&] { encode_model(bad); }), "invalid input: model f0 must be finite, got NaN");
  engine::Model unlinked = bare_model();
  unlinked.link = loss::Link::Identity;
  EXPECT_EQ(error_of([&] { encode_model(unlinked); }),
            "invalid input: schema objective link does not match model link");

  engine::MultiClassModel one = multiclass_model();
  one.classes.pop_back();
  one.class_labels.pop_back();
  EXPECT_EQ(error_of([&] { encode_multiclass(one); }),
            "invalid input: multiclass model must have >= 2 classes, got 1");
}

// ---- Multiclass --------------------------------------------------------------------------------------------

// A class model's record bytes: its single-model document without the two version bytes.
Bytes model_record(const engine::Model& m) {
  const Bytes doc = encode_model(m);
  return Bytes(doc.begin() + 2, doc.end());
}

Bytes multiclass_doc() {
  Bytes b;
  append_text(b, "KVMC");
  append(b, {20});
  append_text(b, "kelvarion-multiclass");
  append(b, {1, 2, 2});  // format_version, schema_version, two classes
  const engine::MultiClassModel mc = multiclass_model();
  append(b, model_record(mc.classes[0]));
  append(b, model_record(mc.classes[1]));
  append(b, {2, 1, 'a', 1, 'b', 2});  // class labels, model schema_version
  return b;
}

TEST(BinaryMulticlassDoc, MagicEnvelopeAndEveryClassInFull) {
  const engine::MultiClassModel mc = multiclass_model();
  const Bytes bytes = encode_multiclass(mc);
  EXPECT_EQ(bytes, multiclass_doc());
  // Each class keeps its own grids and provenance: both class records carry the grid [1.5].
  EXPECT_NE(model_record(mc.classes[0]), model_record(mc.classes[1]));
  const engine::MultiClassModel back = decode_multiclass(bytes);
  EXPECT_EQ(back, mc);
  EXPECT_EQ(back.classes[1].grids, mc.classes[0].grids);
}

TEST(BinaryMulticlassDoc, ReadingRefusesEachMalformedEnvelopeWithItsText) {
  const Bytes good = multiclass_doc();
  const std::string no_magic = serr("not a kelvarion multiclass model (missing magic prefix)");
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes extra = good;
  extra.push_back(9);
  Bytes kind_x;
  append_text(kind_x, "KVMC");
  append(kind_x, {1, 'x'});
  kind_x.insert(kind_x.end(), good.begin() + 25, good.end());
  Bytes kind_quote;
  append_text(kind_quote, "KVMC");
  append(kind_quote, {3, '"', '\\', '\n'});
  kind_quote.insert(kind_quote.end(), good.begin() + 25, good.end());

  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, no_magic},
      {"three bytes", {'K', 'V', 'M'}, no_magic},
      {"wrong magic", with(3, 'X'), no_magic},
      {"single-model document", BARE_DOC, no_magic},
      {"magic only", {'K', 'V', 'M', 'C'}, serr("UnexpectedEnd { additional: 1 }")},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1), serr("UnexpectedEnd { additional: 1 }")},
      {"one byte too many", extra,
       serr("trailing bytes after MultiClassDoc: decoded " + std::to_string(good.size() - 4) + ", body " +
            std::to_string(good.size() - 3))},
      {"kind x", kind_x, serr("not a multiclass envelope: kind \"x\" != \"kelvarion-multiclass\"")},
      {"kind with quote, backslash and newline", kind_quote,
       serr("not a multiclass envelope: kind \"\\\"\\\\\\n\" != \"kelvarion-multiclass\"")},
      {"format_version 2", with(25, 2),
       serr("unsupported multiclass format_version 2 (this build supports exactly 1)")},
      {"schema_version 3", with(26, 3), serr("unsupported schema_version 3 (this build supports exactly 2)")},
      {"model schema_version 3", with(good.size() - 1, 3),
       serr("multiclass schema_version 3 != build schema_version 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { decode_multiclass(c.bytes); }), c.error);
  }
}

}  // namespace
}  // namespace kelvarion::serialize
