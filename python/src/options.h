// The training options of _Booster: one table holds every option's name, Python-side type, default, text
// normaliser and accepted spellings; argument conversion, defaults, the text signature and the option
// messages are all read from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "pyapi.h"

namespace kelvarion::py {

enum class OptKind : std::uint8_t { U8, U16, U32, U64, USize, F32, F64, Bool, Str };

// How an option string is normalised before it is matched against its spellings.
enum class Normalise : std::uint8_t {
  None,
  TrimLower,        // trim Unicode white space, then ASCII lower case
  LowerDashToUnder  // ASCII lower case, '-' read as '_', no trimming
};

// One accepted spelling of a text option and the choice it selects (the option's own numbering).
struct Alias {
  std::string_view text;
  std::uint8_t choice;
};

struct Default {
  enum class Tag : std::uint8_t { None, Int, Float, Bool } tag = Tag::None;
  std::uint64_t i = 0;
  double f = 0.0;
  bool b = false;
};
constexpr Default none_default() { return {}; }
constexpr Default int_default(std::uint64_t v) { return {Default::Tag::Int, v, 0.0, false}; }
constexpr Default float_default(double v) { return {Default::Tag::Float, 0, v, false}; }
constexpr Default bool_default(bool v) { return {Default::Tag::Bool, 0, 0.0, v}; }

struct OptionSpec {
  std::string_view name;
  OptKind kind;
  bool accepts_none;
  Default dflt;
  // Text options only: how the text is normalised, the spellings it may take after that, and the message
  // an unrecognised text gets: "{}" stands for the normalised text, in its quoted form when `quote_unknown`.
  Normalise normalise = Normalise::None;
  std::span<const Alias> aliases = {};
  std::string_view unknown_message = {};
  bool quote_unknown = false;
};

// Choices of the text options.
namespace choice {
inline constexpr std::uint8_t HIST_FULL = 0, HIST_QUANTIZED = 1;
inline constexpr std::uint8_t LEAK_ORDERED = 0, LEAK_KFOLD = 1, LEAK_LOO = 2;
inline constexpr std::uint8_t TARGET_MEAN = 0, TARGET_LOG_MEAN = 1;
inline constexpr std::uint8_t OBJ_SQUARED_ERROR = 0, OBJ_LOGISTIC = 1, OBJ_POISSON = 2, OBJ_GAMMA = 3,
                              OBJ_TWEEDIE = 4;
}  // namespace choice

inline constexpr std::array<Alias, 7> HIST_PRECISION_ALIASES = {{
    {"full", choice::HIST_FULL},
    {"f64", choice::HIST_FULL},
    {"fullf64", choice::HIST_FULL},
    {"quantized", choice::HIST_QUANTIZED},
    {"qhist", choice::HIST_QUANTIZED},
    {"i32", choice::HIST_QUANTIZED},
    {"quantizedi32", choice::HIST_QUANTIZED},
}};
inline constexpr std::array<Alias, 8> CAT_LEAKAGE_ALIASES = {{
    {"ordered", choice::LEAK_ORDERED},
    {"kfold", choice::LEAK_KFOLD},
    {"k_fold", choice::LEAK_KFOLD},
    {"crossfit", choice::LEAK_KFOLD},
    {"cross_fit", choice::LEAK_KFOLD},
    {"loo", choice::LEAK_LOO},
    {"leaveoneout", choice::LEAK_LOO},
    {"leave_one_out", choice::LEAK_LOO},
}};
inline constexpr std::array<Alias, 5> CAT_TARGET_ALIASES = {{
    {"mean", choice::TARGET_MEAN},
    {"rate", choice::TARGET_MEAN},
    {"log", choice::TARGET_LOG_MEAN},
    {"logmean", choice::TARGET_LOG_MEAN},
    {"log_mean", choice::TARGET_LOG_MEAN},
}};
inline constexpr std::array<Alias, 11> OBJECTIVE_ALIASES = {{
    {"l2", choice::OBJ_SQUARED_ERROR},
    {"regression", choice::OBJ_SQUARED_ERROR},
    {"squarederror", choice::OBJ_SQUARED_ERROR},
    {"squared_error", choice::OBJ_SQUARED_ERROR},
    {"logistic", choice::OBJ_LOGISTIC},
    {"log_loss", choice::OBJ_LOGISTIC},
    {"classifier", choice::OBJ_LOGISTIC},
    {"binary_logloss", choice::OBJ_LOGISTIC},
    {"poisson", choice::OBJ_POISSON},
    {"gamma", choice::OBJ_GAMMA},
    {"tweedie", choice::OBJ_TWEEDIE},
}};

// The 41 options in the constructor's parameter order.
inline constexpr std::array<OptionSpec, 41> OPTIONS = {{
    {"n_trees", OptKind::U32, false, int_default(1000)},
    {"learning_rate", OptKind::F32, false, float_default(0.05)},
    {"lambda_", OptKind::F32, false, float_default(1.0)},
    {"l1_leaf", OptKind::F32, false, float_default(0.0)},
    {"min_split_gain", OptKind::F32, false, float_default(0.0)},
    {"max_delta_step", OptKind::F32, true, none_default()},
    {"max_bin", OptKind::U8, false, int_default(254)},
    {"objective", OptKind::Str, true, none_default(), Normalise::LowerDashToUnder, OBJECTIVE_ALIASES,
     "unknown objective `{}`", false},
    {"tweedie_rho", OptKind::F32, false, float_default(1.5)},
    {"min_data_in_leaf", OptKind::U32, false, int_default(0)},
    {"min_sum_hessian_in_leaf", OptKind::F32, false, float_default(0.0)},
    {"min_weight_sum_in_leaf", OptKind::F32, false, float_default(0.0)},
    {"path_smooth", OptKind::F32, false, float_default(0.0)},
    {"subsample", OptKind::F32, true, none_default()},
    {"colsample_bytree", OptKind::F32, false, float_default(1.0)},
    {"learning_rate_decay", OptKind::F32, false, float_default(0.0)},
    {"validation_fraction", OptKind::F32, true, none_default()},
    {"early_stopping_rounds", OptKind::U32, false, int_default(50)},
    {"leaf_refine_steps", OptKind::U8, false, int_default(0)},
    {"leaf_refine_backtracks", OptKind::U8, false, int_default(4)},
    {"mvs_min_rows", OptKind::U32, false, int_default(1)},
    {"hist_precision", OptKind::Str, true, none_default(), Normalise::TrimLower, HIST_PRECISION_ALIASES,
     "hist_precision must be 'full' or 'quantized', got {}", true},
    {"n_bags", OptKind::U16, false, int_default(0)},
    {"bag_subsample", OptKind::F32, false, float_default(1.0)},
    {"ridge_refit_l2", OptKind::F32, true, none_default()},
    {"ridge_refit_max_iter", OptKind::U8, false, int_default(5)},
    {"nesterov", OptKind::Bool, false, bool_default(false)},
    {"dart_drop_rate", OptKind::F32, true, none_default()},
    {"random_strength", OptKind::F32, false, float_default(0.0)},
    {"reanchor", OptKind::Bool, false, bool_default(false)},
    {"max_interaction_order", OptKind::U8, false, int_default(3)},
    {"cat_smooth", OptKind::F32, true, none_default()},
    {"cat_target", OptKind::Str, true, none_default(), Normalise::TrimLower, CAT_TARGET_ALIASES,
     "cat_target must be 'mean' or 'log_mean', got {}", true},
    {"cat_leakage", OptKind::Str, true, none_default(), Normalise::TrimLower, CAT_LEAKAGE_ALIASES,
     "cat_leakage must be 'kfold', 'ordered', or 'loo', got {}", true},
    {"cat_n_perms", OptKind::U32, false, int_default(1)},
    {"cat_k", OptKind::U32, false, int_default(5)},
    {"cat_min_data_per_group", OptKind::F32, false, float_default(10.0)},
    {"cell_refit_base", OptKind::F64, true, none_default()},
    {"cell_refit_gamma", OptKind::F64, false, float_default(2.0)},
    {"seed", OptKind::U64, false, int_default(0)},
    {"n_jobs", OptKind::USize, true, none_default()},
}};

// Position of an option in the table; an unknown name does not compile.
consteval std::size_t opt(std::string_view name) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].name == name) return i;
  }
  throw std::logic_error("unknown option");
}

// The converted option values, one per table entry (absent = None). Integers widen to u64, floats to double
// (f32 options already rounded to float), text stays as given.
class BoosterOptions {
 public:
  using Value = std::variant<std::monostate, std::uint64_t, double, bool, std::string>;

  // Converts the constructor's arguments in parameter order; raises the conversion error of the first
  // parameter that fails.
  static BoosterOptions from_args(PyObject* args, PyObject* kwargs);
  // Every option at its default.
  static BoosterOptions defaults();

  bool given(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_[i]); }
  std::uint64_t uint(std::size_t i) const { return std::get<std::uint64_t>(values_[i]); }
  float f32(std::size_t i) const { return static_cast<float>(std::get<double>(values_[i])); }
  double f64(std::size_t i) const { return std::get<double>(values_[i]); }
  bool flag(std::size_t i) const { return std::get<bool>(values_[i]); }
  std::optional<float> opt_f32(std::size_t i) const;
  std::optional<double> opt_f64(std::size_t i) const;
  const std::string* text(std::size_t i) const { return std::get_if<std::string>(&values_[i]); }

 private:
  std::array<Value, OPTIONS.size()> values_;
};

// A text option's choice: the normalised text matched against the option's spellings. Absent text gives
// nullopt; an unrecognised one throws the invalid-config error of the option.
std::optional<std::uint8_t> parse_choice(std::size_t option, const std::string* text);

// Normalisations and the quoted (debug) form of a text, as the option messages show them.
std::string normalise(Normalise how, std::string_view text);
std::string quoted(std::string_view text);

// "_Booster(n_trees=1000, ..., n_jobs=None)": the class's text signature, built from the table (defaults shown
// as Python's repr of the default value).
std::string booster_text_signature();

}  // namespace kelvarion::py
