// Fuzz target: the rating basis. An input is refused with the reader's serialization error, or it parses into
// a basis that reads back the same from its own object form, and that rebases a small fixed bank the same way
// every time: the same refusal twice, or the same export twice in which each named table's base cell reads 0,
// relativity 1, and the intercept gained exactly the base cells' former values.
#include "serialize/rating_basis.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "explain/table_bank.h"
#include "serialize/json.h"
#include "serialize/rating_export.h"
#include "util/numfmt.h"

namespace {

using namespace kelvarion;
using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::Tensor;
using util::str;

// An axis with b borders gets b + 2 cells, so age with one border has 3 and zone and power with
// two have 4, matching the table shapes below.
AxisId axis(std::uint32_t raw, std::vector<float> borders) {
  const auto cells = static_cast<std::uint32_t>(borders.size() + 2);
  return AxisId{std::move(borders), raw, cells};
}

// Support is 1.0 in every cell, its count the product of the value shape (12 for {3, 4}), and the
// feature set is the axes' raw ids in order.
EffectTable table(std::vector<AxisId> axes, Tensor values, double variance) {
  EffectTable t;
  std::vector<std::uint32_t> ids;
  for (const AxisId& a : axes) ids.push_back(a.raw);
  t.feature_set = FeatureSet::from_ids(ids);
  std::uint64_t cells = 1;
  for (const std::uint32_t e : values.shape) cells *= e;
  t.support = Tensor{explain::DenseValues(cells, 1.0), values.shape};
  t.values = std::move(values);
  t.axes = std::move(axes);
  t.variance = variance;
  return t;
}

// Main effects [0] (dense) and [1] (sparse), the pair [0, 1], and the factored triple [0, 1, 2], which no
// basis may rebase.
explain::TableBank fixed_bank() {
  const AxisId age = axis(0, {0.1f});
  const AxisId zone = axis(1, {2.5f, 4.0f});
  const AxisId power = axis(2, {10.0f, 20.0f});
  explain::TableBank bank;
  bank.tables.push_back(table({age}, Tensor{explain::DenseValues{0.25, 0.5, -0.5}, {3}}, 0.25));
  // Zone's values are sparse, with entries only at cells 1 and 3.
  bank.tables.push_back(table({zone}, Tensor{explain::SparseEntries{{1, 1.0}, {3, -1.0}}, {4}}, 0.5));
  explain::DenseValues pair(12);
  // Pair cell i holds 0.125 i - 0.5, so cell 0 is -0.5 and cell 11 is 0.875, each value distinct.
  for (std::size_t i = 0; i < pair.size(); ++i) pair[i] = 0.125 * static_cast<double>(i) - 0.5;
  bank.tables.push_back(table({age, zone}, Tensor{pair, {3, 4}}, 0.125));
  explain::FactoredTriple f;
  f.axes = {age, zone, power};
  f.feature_set = {0, 1, 2};
  f.variance = 1.0;
  f.boxes = {{{std::vector<std::uint8_t>{0, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}},
              {0.5, -0.5, 0.25, -0.25, 1.5, -0.0, 1e-7, -2.0}}};
  // The triple lives in `factored`, not `tables`, so check_export's loop over tables never looks
  // at it.
  bank.factored = {f};
  bank.grids = {{{0.1f}, 3, 0}, {{2.5f, 4.0f}, 4, 0}, {{10.0f, 20.0f}, 4, 0}};
  bank.reference_measure = explain::Uniform{};
  bank.intercept = -1.25;
  return bank;
}

// Built once before any input, so every run and both rebases of one run read the same bank.
const explain::TableBank BANK = fixed_bank();
engine::ModelSchema schema() {
  engine::ModelSchema s;
  s.feature_names = {"age", "zone", "power"};
  s.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return s;
}
const engine::ModelSchema SCHEMA = schema();

// The basis in its object form, as a caller would write it.
std::string object_form(const serialize::RatingBasis& basis) {
  // Writes only the reference list, each entry's feature set and coordinate as unsigned arrays;
  // the target parses this text back and compares it with the first basis.
  serialize::JsonWriter w;
  auto list = [&w](const std::vector<std::uint32_t>& xs) {
    w.begin_array();
    for (const std::uint32_t x : xs) w.uint(x);
    w.end_array();
  };
  w.begin_object();
  w.key("reference");
  w.begin_array();
  for (const serialize::RatingReference& ref : basis.reference) {
    w.begin_object();
    w.key("feature_set");
    list(ref.feature_set);
    w.key("coord");
    list(ref.coord);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// One rebase's result, compared by value: the error when refused, otherwise the export's text.
struct Outcome {
  std::optional<PbError> error;
  std::string text;  // the export's JSON text when it succeeded
};

// Any PbError is kept rather than raised, since either outcome is accepted as long as it repeats.
Outcome rebase(const serialize::RatingBasis& basis) {
  try {
    const serialize::RatingExport e =
        serialize::to_rating_export(BANK, loss::Link::Log, engine::Exact{}, SCHEMA, basis);
    return {std::nullopt, serialize::write_rating_export_json(e)};
  } catch (const PbError& err) {
    return {err, {}};
  }
}

// Rebases again, then checks each bank table: one without a base coordinate must come through
// unchanged, one with it must read 0 and relativity 1 there, and the intercept must gain each base
// cell's old value.
void check_export(const serialize::RatingBasis& basis) {
  const serialize::RatingExport e = serialize::to_rating_export(BANK, loss::Link::Log, engine::Exact{}, SCHEMA, basis);
  double f0 = BANK.intercept;
  for (const EffectTable& t : BANK.tables) {
    const std::vector<double> before = t.values.dense_values();
    const serialize::RatingTable* out = nullptr;
    for (const serialize::RatingTable& r : e.tables) {
      // Export tables are matched by feature set; if several share one, the last wins.
      if (r.feature_set == std::vector<std::uint32_t>(t.feature_set.begin(), t.feature_set.end())) out = &r;
    }
    if (out == nullptr) fuzz::finding("a table of the bank is missing from the export");
    const auto coord = basis.coord_for(t.feature_set);
    if (!coord) {
      if (out->values != before) fuzz::finding("a table without a base cell was shifted");
      continue;
    }
    std::uint64_t flat = 0;
    // Row-major flattening: for the pair with shape {3, 4}, coord {2, 1} gives 2 * 4 + 1 = 9,
    // whose old value is 0.125 * 9 - 0.5 = 0.625.
    for (std::size_t k = 0; k < coord->size(); ++k) flat = flat * t.values.shape[k] + (*coord)[k];
    if (out->values[flat] != 0.0) fuzz::finding(str("base cell reads ", out->values[flat], ", not 0"));
    if ((*out->relativities)[flat] != 1.0) fuzz::finding("base cell relativity is not 1");
    // f0 accumulates in the order of BANK.tables and is compared exactly below, with no tolerance.
    f0 += before[flat];
  }
  if (e.f0 != f0) fuzz::finding(str("rebased intercept ", e.f0, " != bank intercept plus base cells ", f0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<serialize::RatingBasis> basis;
  try {
    basis = serialize::parse_rating_basis(text);
  } catch (const PbError& e) {
    // A parse may be refused only with the serialization kind; any other kind aborts.
    if (e.kind() != ErrorKind::Serialization) fuzz::finding(str("basis refused with another kind: ", e.display()));
    return 0;
  }
  // Writing the parsed basis in object form and reading it back catches a reader that drops or
  // alters what it accepted.
  const std::string written = object_form(*basis);
  std::optional<serialize::RatingBasis> back;
  try {
    back = serialize::parse_rating_basis(written);
  } catch (const PbError& e) {
    // finding never returns, so `back` holds a value wherever it is read below.
    fuzz::finding(str("the object form of a parsed basis is refused: ", e.display()));
  }
  if (!(*back == *basis)) fuzz::finding("the object form of a parsed basis reads back differently");

  const Outcome first = rebase(*basis);
  const Outcome second = rebase(*basis);
  // Both outcomes must agree on whether they failed, on the export text (empty on failure) and,
  // when they failed, on the error itself.
  if (first.error.has_value() != second.error.has_value() || first.text != second.text ||
      (first.error && !(*first.error == *second.error))) {
    fuzz::finding("rebasing with the same basis twice gave different outcomes");
  }
  // check_export rebases a third time, relying on it to succeed as the first did.
  if (!first.error) check_export(*basis);
  return 0;
}
