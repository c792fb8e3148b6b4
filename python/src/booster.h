// The value behind _Booster: every training option converted, normalised and checked as far as that is
// possible without data, and the fit road that turns owned inputs into a validated model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "constraints/credibility.h"
#include "data/bin_cat.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "arrays.h"
#include "loss/loss.h"
#include "options.h"

namespace kelvarion::py {

// The objective a single-output fit trains under; rho is read only for Tweedie.
struct Objective {
  std::uint8_t choice = choice::OBJ_SQUARED_ERROR;
  float rho = 1.5f;

  std::shared_ptr<const loss::Loss> make_loss() const;
};

struct PyBooster {
  std::optional<std::size_t> n_jobs;  // absent: the process-wide pool
  engine::InteractionPolicy interaction;
  engine::Config config;
  cat::TsConfig ts_config;
  Objective objective;
  constraints::CredibilityFloor credibility;
  std::uint64_t seed = 0;
  data::BinConfig bin_config;

  // Assembles and checks the options in the fixed order; throws the first invalid-config error.
  static PyBooster from_options(const BoosterOptions& o);
};

// Everything one fit owns once the arguments have been copied out of Python objects.
struct FitInputs {
  PyBooster booster;
  std::vector<std::vector<float>> numeric;
  std::size_t n_numeric = 0;  // x's column count (numeric may hold only the first: copy_fit_arrays)
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<data::LabelColumn>> cat_x;
};

// The monotone map keyed "f<i>" by feature position: 1 -> increasing (0), -1 -> decreasing (1), 0 -> no key.
std::map<std::string, std::uint8_t> build_monotone_map(const std::optional<std::vector<std::int8_t>>& monotone,
                                                       std::size_t n_features);

// The whole single-output fit on owned inputs; call without the interpreter lock. Throws PbError.
engine::Model fit_owned(FitInputs in);

// ---- Pieces of the fit road that the multiclass fit shares ----

// Raw feature id of the feature at `index` (numeric columns first, then categorical); invalid input past u32.
data::FeatureId feature_id(std::size_t index);

std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v);

// Categorical columns with a validation split are leak-free only under k-fold encodings: invalid config.
void check_categorical_leakage(const PyBooster& b, bool has_cat);

// Numeric-only training binning under the booster's options of the columns handed over, each released as soon
// as it is binned. x declares `n_numeric` columns, of which numeric_columns holds all or, in a fit of zero rows,
// the first (copy_fit_arrays); the last one's feature id is checked first (invalid input past u32).
data::BinnedMatrix bin_numeric(const PyBooster& b, std::vector<std::vector<float>>&& numeric_columns,
                               std::size_t n_numeric, std::optional<std::span<const float>> weight);

// Training binning of numeric and categorical columns under the booster's options. The columns are handed
// over: each is released as soon as the binning has read it. The full-data matrix, which no fit reads, is
// not made: the result carries the training matrix and the encoders. x declares `n_numeric` columns, of which
// numeric_columns holds all or the first (copy_fit_arrays); categorical column j has feature id n_numeric + j.
data::bin::TrainBinning bin_train(const PyBooster& b, std::vector<std::vector<float>>& numeric_columns,
                                  std::size_t n_numeric, std::vector<data::LabelColumn>& cat_x,
                                  std::span<const float> y, std::optional<std::span<const float>> weight,
                                  std::optional<std::span<const float>> exposure);

// Runs `body` on the calling thread (n_jobs absent) or inside a private pool of exactly n_jobs threads that is
// ended before this returns; a pool that cannot be built or started is an invalid-config error.
void run_fit_body(std::optional<std::size_t> n_jobs, const std::function<void()>& body);

// The PyBooster behind a _Booster instance.
const PyBooster& booster_value(PyObject* self);

// The fit specification of a fit under `b`, without objective or exposure (which differ between fits).
engine::FitSpec base_fit_spec(const PyBooster& b, const std::optional<std::vector<float>>& weight,
                              const std::map<std::string, std::uint8_t>& monotone);

// Monotone map, leakage rule and pool choice around `body(inputs, monotone)`, which bins and fits (releasing
// the columns it has binned); the inputs carry booster, numeric, n_numeric, monotone and cat_x. Returns the
// fitted model.
template <class Result, class Inputs, class Body>
Result fit_on_pool(Inputs& in, Body&& body) {
  const std::size_t n_cat = in.cat_x ? in.cat_x->size() : 0;
  const auto monotone = build_monotone_map(in.monotone, in.n_numeric + n_cat);
  check_categorical_leakage(in.booster, in.cat_x.has_value());

  // A fit of zero rows that copied x's first column alone gives the core no monotone key: on the whole road
  // every key names an axis, and no tree is grown, so none could make a difference there.
  const bool first_column_only = in.numeric.size() < in.n_numeric;
  const std::map<std::string, std::uint8_t> none;
  std::optional<Result> fitted;
  run_fit_body(in.booster.n_jobs, [&] { fitted.emplace(body(in, first_column_only ? none : monotone)); });
  if (first_column_only) fail_internal("a fit of zero rows gave a model");
  return std::move(*fitted);
}

// Threads a fit's copies may use: n_jobs, or every hardware thread for the process-wide pool, and never more
// than the hardware has.
std::size_t copy_threads(const PyBooster& b);

// Owned copies of x, y and the optional weight array into the inputs' numeric, y and weight, in that order,
// taken with the lock held so that the fit never reads Python memory (spread over `threads` threads, those
// the fit will use: copy_threads); x must hold a numeric column unless the inputs' cat_x holds a categorical
// one.
//
// A fit of zero rows cannot give a model: the initial score of every objective, the multiclass initial scores
// and every categorical encoder refuse one. On its way to that refusal each empty numeric column takes the same
// steps as the first, while x may declare any number of them (an empty array's shape costs nothing): such a fit
// copies, bins and hands the core only the first column, and keeps x's column count for the numbering of all
// (the monotone map's feature count, the categorical feature ids, the last column's index), so that it fails
// with the error the whole road gives, without work for each declared column.
template <class Inputs>
void copy_fit_arrays(Inputs& in, PyObject* x, PyObject* y, const std::optional<HeldArray>& weight,
                     std::size_t threads) {
  const ArrayLayout layout(x, "x", 2, ArrayLayout::Use::Copied);
  in.n_numeric = layout.dim(1);
  constexpr std::size_t FIRST[] = {0};
  const bool first_only = layout.dim(0) == 0 && in.n_numeric > 1;
  in.numeric = raw_columns_from_array(x, threads,
                                      first_only ? std::optional<std::span<const std::size_t>>(FIRST) : std::nullopt);
  if (in.n_numeric == 0 && (!in.cat_x || in.cat_x->empty())) {
    throw PbError::invalid_input("x must contain at least one feature (numeric or categorical)");
  }
  in.y = array1_to_vec(y, "y", threads);
  if (weight) in.weight = array1_to_vec(weight->get(), "weight", threads);
}

}  // namespace kelvarion::py
