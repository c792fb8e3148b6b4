#include "checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "data/bin_cat.h"
#include "serialize/documents.h"
#include "util/numfmt.h"

namespace kelvarion::fuzz {

namespace {

using util::str;

// 40 rows: one block of the 32-row scoring kernel and a tail.
constexpr std::uint32_t N_ROWS = 40;
// Raw ids up to this bound get a serving column; a model naming a larger raw id is served no raw rows.
constexpr std::uint32_t MAX_SERVED_RAW = 64;

// A step that must succeed for an accepted document: any PbError is a finding naming the step.
template <class F>
decltype(auto) must(std::string_view step, F&& f) {
  try {
    return f();
  } catch (const PbError& e) {
    finding(str(step, " failed on an accepted document: ", e.display()));
  }
}

// Codes inside every grid: row 0 all missing, the others walking each axis's bins at a different stride.
data::BinnedMatrix rows_of(const engine::Model& model) {
  data::BinnedMatrix m;
  m.grids = model.grids;
  m.provenance = model.provenance;
  m.n_rows = N_ROWS;
  for (std::size_t a = 0; a < model.grids.size(); ++a) {
    const std::uint32_t n_bins = model.grids[a].n_bins;
    std::vector<std::uint8_t> col(N_ROWS, 0);
    for (std::uint32_t r = 1; r < N_ROWS; ++r) {
      col[r] = static_cast<std::uint8_t>((r * (a % 7 + 1) + a) % n_bins);
    }
    m.columns.push_back(std::move(col));
  }
  return m;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
           return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
         });
}

void score(const engine::Model& model) {
  const data::BinnedMatrix m = rows_of(model);
  must("validating rows of the model's own grids", [&] { model.validate_binned_matrix(m); });
  const std::vector<float> first = must("predicting", [&] { return model.predict_binned(m, std::nullopt); });
  const std::vector<float> again = must("predicting again", [&] { return model.predict_binned(m, std::nullopt); });
  if (!same_bits(first, again)) finding("two predictions of the same rows differ");
  const std::vector<float> offset(N_ROWS, 0.5f);
  std::vector<float> raw(N_ROWS, 0.0f);
  must("scoring with an offset", [&] { model.score_trees(m, std::span<const float>(offset), raw); });
  const std::vector<std::uint32_t> some = {0, 1, N_ROWS - 1};
  std::vector<float> picked(N_ROWS, 0.0f);
  must("scoring listed rows", [&] { model.score_trees_rows(m, some, picked); });
  std::vector<std::uint8_t> row(m.n_axes());
  for (const std::uint32_t r : some) {
    for (std::size_t a = 0; a < row.size(); ++a) row[a] = m.columns[a][r];
    (void)must("scoring one row in f64", [&] { return model.ensemble_f64(row); });
  }
}

// Raw values through serving binning: every numeric raw feature gets special values and borders, every
// categorical one its own labels and an unseen one. The model may refuse these rows (a grid of one bin
// cannot code a value, a lone missing axis cannot be served), but only with its error.
void serve(const engine::Model& model) {
  std::uint32_t max_raw = 0;
  for (const data::AxisProvenance& p : model.provenance) max_raw = std::max(max_raw, p.raw.value);
  if (model.provenance.empty() || max_raw >= MAX_SERVED_RAW) return;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> numeric(max_raw + 1);
  std::vector<std::vector<std::string>> labels(max_raw + 1);
  for (std::uint32_t raw = 0; raw <= max_raw; ++raw) {
    numeric[raw] = {std::numeric_limits<float>::quiet_NaN(), -inf, inf, 0.0f, -0.0f, 1e30f, -1e30f, 1.0f};
    labels[raw] = {"", "unseen label", "A", "B", "C", "D", "E", "F"};
  }
  for (std::size_t a = 0; a < model.grids.size(); ++a) {
    const std::uint32_t raw = model.provenance[a].raw.value;
    const std::vector<float>& borders = model.grids[a].borders;
    for (std::size_t b = 0; b < borders.size() && b < 8; ++b) numeric[raw][b] = borders[b];
  }
  for (const cat::CatEncoder& enc : model.schema.cat_encoders.encoders) {
    if (enc.raw.value > max_raw) continue;
    for (std::size_t l = 0; l < enc.levels.size() && l < 6; ++l) labels[enc.raw.value][2 + l] = enc.levels[l].label;
  }
  std::vector<data::LabelColumn> coded;
  for (const auto& column : labels) coded.push_back(data::LabelColumn::from_labels(column));
  std::vector<data::bin::NumericColumn> num;
  std::vector<data::bin::CatServeColumn> cat;
  for (std::uint32_t raw = 0; raw <= max_raw; ++raw) {
    bool categorical = false;
    for (const data::AxisProvenance& p : model.provenance) {
      if (p.raw.value == raw && p.kind.is_categorical()) {
        categorical = true;
        cat.push_back({coded[raw], p.raw, p.kind.encoding});
      }
    }
    if (!categorical) num.push_back({numeric[raw], data::FeatureId{raw}});
  }
  try {
    const data::BinnedMatrix m =
        data::bin::bin_serve_columns(num, cat, model.grids, model.provenance, model.schema.cat_encoders);
    (void)model.predict_binned(m, std::nullopt);
  } catch (const PbError& e) {
    if (e.kind() == ErrorKind::Internal) finding(str("serving failed internally: ", e.display()));
  }
}

// Written, read back and written again: the second text must be the first byte for byte.
template <class Model, class Write, class Read>
void round_trip(std::string_view encoding, const Model& model, Write&& write, Read&& read) {
  const auto first = must(str("writing ", encoding), [&] { return write(model); });
  const Model back = must(str("reading the written ", encoding), [&] { return read(first); });
  const auto second = must(str("writing ", encoding, " again"), [&] { return write(back); });
  if (first != second) finding(str(encoding, " written again differs from the first writing"));
}

}  // namespace

void finding(std::string_view what) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void check_model(const engine::Model& model) {
  must("validating", [&] { model.validate(); });
  score(model);
  serve(model);
  round_trip(
      "JSON", model, [](const engine::Model& m) { return serialize::to_json(m); },
      [](const std::string& t) { return serialize::from_json(t); });
  round_trip(
      "binary", model, [](const engine::Model& m) { return serialize::to_bincode(m); },
      [](const std::vector<std::uint8_t>& b) { return serialize::from_bincode(b); });
}

void check_multiclass(const engine::MultiClassModel& model) {
  must("validating", [&] { model.validate(); });
  const data::BinnedMatrix m = rows_of(model.classes[0]);
  const std::vector<float> raw = must("predicting raw scores", [&] { return model.predict_raw(m); });
  const std::vector<float> proba = must("predicting probabilities", [&] { return model.predict_proba(m); });
  if (raw.size() != proba.size() || raw.size() != std::size_t{N_ROWS} * model.classes.size()) {
    finding("multiclass predictions have the wrong length");
  }
  round_trip(
      "multiclass JSON", model, [](const engine::MultiClassModel& mc) { return serialize::encode_multiclass_json(mc); },
      [](const std::string& t) { return serialize::decode_multiclass_json(t); });
  round_trip(
      "multiclass binary", model, [](const engine::MultiClassModel& mc) { return serialize::encode_multiclass(mc); },
      [](const std::vector<std::uint8_t>& b) { return serialize::decode_multiclass(b); });
}

}  // namespace kelvarion::fuzz
