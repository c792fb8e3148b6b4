// _Booster: the constructor that turns the 41 options into a PyBooster, and the fit road on owned inputs.
#include "booster.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "arrays.h"
#include "convert.h"
#include "data/bin.h"
#include "data/bin_cat.h"
#include "engine/booster.h"
#include "loss/gamma.h"
#include "loss/logistic.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "loss/tweedie.h"
#include "model.h"
#include "multiclass.h"
#include "types.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::py {

// ---- Construction ----------------------------------------------------------------------------------------

std::shared_ptr<const loss::Loss> Objective::make_loss() const {
  // Any choice not named here, squared error among them, gives the squared-error loss. The Tweedie
  // loss is built from `rho` through `Tweedie::create`, which from_options also calls when the
  // booster is constructed.
  switch (choice) {
    case choice::OBJ_LOGISTIC: return std::make_shared<loss::Logistic>();
    case choice::OBJ_POISSON: return std::make_shared<loss::Poisson>();
    case choice::OBJ_GAMMA: return std::make_shared<loss::Gamma>();
    case choice::OBJ_TWEEDIE: return std::make_shared<loss::Tweedie>(loss::Tweedie::create(rho));
    default: return std::make_shared<loss::SquaredError>();
  }
}

// Fills each configuration section and validates it as soon as it is filled, so the first section
// with a bad value raises before later options are read.
PyBooster PyBooster::from_options(const BoosterOptions& o) {
  PyBooster b;

  // The nesterov flag is refused before any other option is read.
  if (o.flag(opt("nesterov"))) {
    throw PbError::invalid_config(
        "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
        "step is not yet implemented) \xE2\x80\x94 it is not supported in this release");
  }
  // An absent hist_precision reads as full precision. Only the quantized choice selects quantized
  // histograms.
  const auto hist = parse_choice(opt("hist_precision"), o.text(opt("hist_precision")));

  engine::Config& c = b.config;
  c.n_trees = static_cast<std::uint32_t>(o.uint(opt("n_trees")));
  c.learning_rate = o.f32(opt("learning_rate"));
  c.lambda = o.f32(opt("lambda_"));
  c.l1_leaf = o.f32(opt("l1_leaf"));
  c.min_split_gain = o.f32(opt("min_split_gain"));
  c.max_delta_step = o.opt_f32(opt("max_delta_step"));
  // Row sampling is on only for a rate that compares below 1 (so 1.0, 2.0 and NaN leave it off).
  if (const auto rate = o.opt_f32(opt("subsample")); rate && *rate < 1.0f) {
    // The minimum row count is raised to at least one: an mvs_min_rows of 0 becomes 1.
    const auto min_rows = static_cast<std::uint32_t>(o.uint(opt("mvs_min_rows")));
    c.mvs = engine::MvsSpec{*rate, std::max<std::uint32_t>(min_rows, 1)};
  }
  c.colsample_bytree = o.f32(opt("colsample_bytree"));
  c.learning_rate_decay = o.f32(opt("learning_rate_decay"));
  c.validation_fraction = o.opt_f32(opt("validation_fraction"));
  c.early_stopping_rounds = static_cast<std::uint32_t>(o.uint(opt("early_stopping_rounds")));
  c.hist_precision = hist.value_or(choice::HIST_FULL) == choice::HIST_QUANTIZED ? engine::HistPrecision::Quantized
                                                                                 : engine::HistPrecision::Full;
  c.leaf_refine_steps = static_cast<std::uint8_t>(o.uint(opt("leaf_refine_steps")));
  c.leaf_refine_backtracks = static_cast<std::uint8_t>(o.uint(opt("leaf_refine_backtracks")));
  // A bag count of 0 leaves outer bagging off. Cell refitting is added only when cell_refit_base
  // is given, and its gamma is read only then.
  if (const auto n_bags = static_cast<std::uint16_t>(o.uint(opt("n_bags"))); n_bags > 0) {
    boosters::EnsembleSpec::OuterBag bag;
    bag.n_bags = n_bags;
    bag.bag_subsample = o.f32(opt("bag_subsample"));
    if (const auto base = o.opt_f64(opt("cell_refit_base"))) {
      bag.cell_refit = boosters::CellRefitSpec{*base, o.f64(opt("cell_refit_gamma"))};
    }
    c.ensemble = bag;
  }
  // Ridge refitting is on only when an L2 value is given. Its first field stays empty.
  if (const auto l2 = o.opt_f32(opt("ridge_refit_l2"))) {
    c.refit = boosters::RefitSpec{std::nullopt, *l2, static_cast<std::uint8_t>(o.uint(opt("ridge_refit_max_iter")))};
  }
  // DART is on only when a drop rate is given.
  if (const auto rate = o.opt_f32(opt("dart_drop_rate"))) c.dart = boosters::DartSpec{*rate, true};
  c.random_strength = o.f32(opt("random_strength"));
  c.reanchor = o.flag(opt("reanchor"));
  // Acceleration is always cleared here, since nesterov was refused above.
  c.acceleration = std::nullopt;
  c.validate();

  // The binning settings are fixed, apart from max_bin: a 200000-row sample for border finding, no
  // minimum of rows per bin, and equal-count borders.
  b.bin_config.subsample_for_binning = 200000;
  b.bin_config.min_rows_per_bin = 0;
  b.bin_config.max_bin = static_cast<std::uint8_t>(o.uint(opt("max_bin")));
  b.bin_config.border_family = data::BorderFamily::EqualCount;
  b.bin_config.validate();

  b.credibility.min_data_in_leaf = static_cast<std::uint32_t>(o.uint(opt("min_data_in_leaf")));
  b.credibility.min_sum_hessian_in_leaf = o.f32(opt("min_sum_hessian_in_leaf"));
  b.credibility.min_weight_sum_in_leaf = o.f32(opt("min_weight_sum_in_leaf"));
  b.credibility.path_smooth = o.f32(opt("path_smooth"));
  b.credibility.validate();

  cat::TsConfig& ts = b.ts_config;
  // An absent cat_leakage reads as k-fold with cat_k folds. Ordered reads cat_n_perms, and
  // leave-one-out takes no count.
  switch (parse_choice(opt("cat_leakage"), o.text(opt("cat_leakage"))).value_or(choice::LEAK_KFOLD)) {
    case choice::LEAK_ORDERED: ts.leakage = cat::Ordered{static_cast<std::uint32_t>(o.uint(opt("cat_n_perms")))}; break;
    case choice::LEAK_LOO: ts.leakage = cat::LeaveOneOut{}; break;
    default: ts.leakage = cat::KFold{static_cast<std::uint32_t>(o.uint(opt("cat_k")))}; break;
  }
  // Log-mean targets are used only for that explicit choice. Absent or any other choice gives the
  // plain mean.
  ts.target = parse_choice(opt("cat_target"), o.text(opt("cat_target"))).value_or(choice::TARGET_MEAN) ==
                      choice::TARGET_LOG_MEAN
                  ? cat::CatTarget::LogMean
                  : cat::CatTarget::Mean;
  // A given cat_smooth fixes the smoothing. Without it the smoothing is chosen automatically.
  if (const auto m = o.opt_f32(opt("cat_smooth"))) {
    ts.smooth = cat::Fixed{*m};
  } else {
    ts.smooth = cat::Auto{};
  }
  // These target-encoding settings are fixed and are not read from the options.
  ts.target_borders = 16;
  ts.one_hot_max_size = 2;
  ts.min_data_per_group = o.f32(opt("cat_min_data_per_group"));
  ts.validate();

  // An absent objective reads as "squared_error" and goes through the same parsing.
  const std::string squared_error = "squared_error";
  const std::string* objective = o.text(opt("objective"));
  b.objective.choice = *parse_choice(opt("objective"), objective != nullptr ? objective : &squared_error);
  b.objective.rho = o.f32(opt("tweedie_rho"));
  // The Tweedie loss is built and discarded here, so that anything `create` raises for this rho
  // surfaces when the booster is constructed rather than at fit.
  if (b.objective.choice == choice::OBJ_TWEEDIE) (void)loss::Tweedie::create(b.objective.rho);

  // n_jobs is stored only when given, and 0 is refused. When it is absent, `n_jobs` stays empty:
  // the fit runs on the process-wide pool, and copies use every hardware thread.
  if (o.given(opt("n_jobs"))) {
    const auto n = static_cast<std::size_t>(o.uint(opt("n_jobs")));
    if (n == 0) throw PbError::invalid_config("n_jobs must be >= 1 when set");
    b.n_jobs = n;
  }

  // Interaction settings are fixed, apart from the maximum order.
  b.interaction.groups = std::nullopt;
  b.interaction.table_budget_cells = 2'000'000;
  b.interaction.table_budget_beta = 0.5f;
  b.interaction.max_order = static_cast<std::uint8_t>(o.uint(opt("max_interaction_order")));
  b.seed = o.uint(opt("seed"));
  return b;
}

// ---- Fit -------------------------------------------------------------------------------------------------

std::map<std::string, std::uint8_t> build_monotone_map(const std::optional<std::vector<std::int8_t>>& monotone,
                                                       std::size_t n_features) {
  // An absent list gives an empty map. The length must equal n_features. Zeros are skipped, and
  // any value other than -1, 0 or 1 raises with its index. Example: [0, 1, -1] gives {"f1":
  // increasing, "f2": decreasing}.
  std::map<std::string, std::uint8_t> map;
  if (!monotone) return map;
  if (monotone->size() != n_features) {
    throw PbError::shape_mismatch(util::str("monotone len ", monotone->size(), " != n_features ", n_features));
  }
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const int v = (*monotone)[i];
    if (v == 0) continue;
    if (v != 1 && v != -1) throw PbError::invalid_config(util::str("monotone[", i, "] must be -1, 0, or 1, got ", v));
    std::string key = "f";
    key += std::to_string(i);
    map[key] = v == 1 ? engine::MONOTONE_INCREASING : engine::MONOTONE_DECREASING;
  }
  return map;
}

namespace {

// The largest index feature_id accepts, inclusive: 4294967295 passes and 4294967296 raises.
constexpr std::uint64_t MAX_FEATURE_ID = std::numeric_limits<std::uint32_t>::max();

const char* const LEAKAGE_WITH_VALIDATION =
    "validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' (the default); "
    "'ordered'/'loo' are not yet supported with internal early stopping \xE2\x80\x94 use 'kfold' or an external "
    "validation split";

const char* const POOL_FAILURE = "could not build rayon pool: ";

// Starts `count` threads that all exist at the same time, then ends them. The worker library starts a pool's
// threads only once work arrives and aborts the process when the system refuses one; a thread count the
// system cannot honour is found here instead, while it can still be reported as an error.
void probe_threads(std::size_t count) {
  // Every thread waits on `release` under the mutex, so all `count` threads exist together. A
  // `count` of 0 starts none and cannot fail.
  std::mutex mutex;
  std::condition_variable wake;
  bool release = false;
  std::vector<std::thread> threads;
  std::string failure;
  try {
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
      });
    }
  } catch (const std::system_error& e) {
    // A refused thread ends the loop. The threads already started are still released and joined
    // below, because destroying a joinable std::thread would terminate the process.
    failure = e.code().message();
  } catch (const std::bad_alloc&) {
    // An allocation failure while reserving or starting threads is reported with the system's
    // out-of-memory message.
    failure = std::generic_category().message(ENOMEM);
  }
  {
    // `release` is set under the lock, so no thread can miss the notification between testing the
    // predicate and starting to wait.
    const std::lock_guard lock(mutex);
    release = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw PbError::invalid_config(POOL_FAILURE + failure);
}

// Binning and the core fit; runs on whichever pool the caller entered. The numeric and categorical columns
// are released as soon as they are binned, and the heap pages binning freed go back before the boosting run.
engine::Model fit_body(FitInputs& in, const std::map<std::string, std::uint8_t>& monotone) {
  // `copied` is counted before binning, because the numeric columns are moved into binning on the
  // path without categoricals and are no longer there afterwards.
  const PyBooster& b = in.booster;
  engine::FitSpec spec = base_fit_spec(b, in.weight, monotone);
  spec.loss = b.objective.make_loss();
  spec.exposure = view(in.exposure);
  const std::size_t copied = copied_values(in.numeric, in.cat_x);

  if (!in.cat_x) {
    // Without categorical columns, the numeric columns are handed over to binning, which owns them
    // from then on.
    const data::BinnedMatrix matrix = bin_numeric(b, std::move(in.numeric), in.n_numeric, spec.weight);
    return_free_heap(copied);
    // A pending interrupt is taken here, after binning and before the long boosting run.
    util::check_cancel();
    const engine::Booster core(b.config);
    return core.fit(matrix, in.y, spec);
  }

  // With categorical columns, the numeric columns and the label columns are passed by reference,
  // together with the target, weight and exposure that target encoding uses.
  data::bin::TrainBinning binned = bin_train(b, in.numeric, in.n_numeric, *in.cat_x, in.y, spec.weight, spec.exposure);
  return_free_heap(copied);
  util::check_cancel();
  const engine::Booster core(b.config);
  return core.fit_train(binned.train, in.y, spec, cat::CatEncoderStore{std::move(binned.encoders)});
}

}  // namespace

// Converts a column index to a feature id, raising invalid_input for an index above the u32 range.
data::FeatureId feature_id(std::size_t index) {
  if (index > MAX_FEATURE_ID) throw PbError::invalid_input("more than u32::MAX features is out of scope for v1");
  return data::FeatureId{static_cast<std::uint32_t>(index)};
}

// The span does not own its data. It is valid only while the optional vector lives and is left
// unchanged.
std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Raises only when all three hold: categorical columns are present, validation_fraction is set,
// and the leakage scheme is not k-fold.
void check_categorical_leakage(const PyBooster& b, bool has_cat) {
  if (has_cat && b.config.validation_fraction && !std::holds_alternative<cat::KFold>(b.ts_config.leakage)) {
    throw PbError::invalid_config(LEAKAGE_WITH_VALIDATION);
  }
}

data::BinnedMatrix bin_numeric(const PyBooster& b, std::vector<std::vector<float>>&& numeric_columns,
                               std::size_t n_numeric, std::optional<std::span<const float>> weight) {
  // The columns' feature ids are checked as bin_train checks them, before anything is binned: past u32 a fit
  // is out of scope, and binning would only meet the limit as an internal one at the column past it.
  if (n_numeric > 0) (void)feature_id(n_numeric - 1);
  return data::bin::bin_owned_columns(std::move(numeric_columns), weight, b.bin_config, b.seed);
}

data::bin::TrainBinning bin_train(const PyBooster& b, std::vector<std::vector<float>>& numeric_columns,
                                  std::size_t n_numeric, std::vector<data::LabelColumn>& cat_x,
                                  std::span<const float> y, std::optional<std::span<const float>> weight,
                                  std::optional<std::span<const float>> exposure) {
  // Ids are numbered numeric columns first: the last categorical one (or the last numeric) is the largest.
  if (n_numeric + cat_x.size() > 0) (void)feature_id(n_numeric + cat_x.size() - 1);
  std::vector<data::bin::NumericColumn> numeric;
  numeric.reserve(numeric_columns.size());
  for (std::size_t j = 0; j < numeric_columns.size(); ++j) {
    // Numeric column j takes id j. Categorical column j takes id n_numeric + j, encoding id 0, and
    // a reference to the booster's shared target-encoding config.
    numeric.push_back({numeric_columns[j], feature_id(j), &numeric_columns[j]});
  }
  std::vector<data::bin::CatTrainColumn> categorical;
  categorical.reserve(cat_x.size());
  for (std::size_t j = 0; j < cat_x.size(); ++j) {
    categorical.push_back(
        {cat_x[j], std::cref(b.ts_config), feature_id(n_numeric + j), cat::TsEncodingId{0}, &cat_x[j]});
  }
  return data::bin::bin_train_columns(numeric, categorical, y, weight, exposure, b.bin_config, b.seed,
                                      /*with_full=*/false);
}

// n_jobs is capped at the hardware thread count: 64 jobs on 8 hardware threads give 8. Without
// n_jobs, all hardware threads are used.
std::size_t copy_threads(const PyBooster& b) {
  const std::size_t hardware = util::hardware_threads();
  return b.n_jobs ? std::min(*b.n_jobs, hardware) : hardware;
}

// Without n_jobs the body runs on the process-wide pool. Otherwise a dedicated pool of n threads
// is built, probed and ended here, and any construction error is reported as an invalid_config
// with the pool prefix.
void run_fit_body(std::optional<std::size_t> n_jobs, const std::function<void()>& body) {
  if (!n_jobs) {
    util::Pool().run(body);  // the process-wide pool
    return;
  }
  const std::size_t n = *n_jobs;
  std::unique_ptr<util::Pool> pool;
  try {
    pool = std::make_unique<util::Pool>(n);
  } catch (const PbError& e) {
    throw PbError::invalid_config(POOL_FAILURE + e.text());
  } catch (const std::exception& e) {
    throw PbError::invalid_config(POOL_FAILURE + std::string(e.what()));
  }
  // The calling thread takes one of the n places; the other n - 1 are worker threads.
  probe_threads(n - 1);
  // The threads start when the pool first runs work: a failure that does not come from the body itself is
  // the pool's. The pool is ended before names and validation, also when the body fails.
  std::exception_ptr body_error;
  try {
    // The body's own exceptions are caught inside the pool's work. Only failures of the pool
    // itself reach the handler below and gain the pool prefix, and the body's error is rethrown
    // unchanged once the pool has ended.
    pool->run([&] {
      try {
        body();
      } catch (...) {
        body_error = std::current_exception();
      }
    });
  } catch (const std::exception& e) {
    pool.reset();
    throw PbError::invalid_config(POOL_FAILURE + std::string(e.what()));
  }
  pool.reset();
  if (body_error) std::rethrow_exception(body_error);
}

// The weight span views the caller's vector, so that vector must outlive the returned spec.
engine::FitSpec base_fit_spec(const PyBooster& b, const std::optional<std::vector<float>>& weight,
                              const std::map<std::string, std::uint8_t>& monotone) {
  engine::FitSpec spec;
  spec.weight = view(weight);
  spec.monotone = monotone;
  spec.interaction = b.interaction;
  spec.credibility = b.credibility;
  spec.seed = b.seed;
  return spec;
}

// Runs the fit on the chosen pool. The given feature names must match the fitted schema's feature
// count before they replace its names. The class labels are moved into the schema in every case,
// and the model is validated last.
engine::Model fit_owned(FitInputs in) {
  engine::Model model = fit_on_pool<engine::Model>(in, fit_body);

  if (in.feature_names) {
    const std::size_t have = model.schema.feature_names.size();
    if (in.feature_names->size() != have) {
      throw PbError::shape_mismatch(util::str("feature_names len ", in.feature_names->size(), " != n_features ", have));
    }
    model.schema.feature_names = std::move(*in.feature_names);
  }
  model.schema.class_labels = std::move(in.class_labels);
  model.validate();
  return model;
}

// ---- The Python class ------------------------------------------------------------------------------------

namespace {

// `value` is owned through a raw pointer. destroy() deletes it and sets it to null, so that a
// later booster_value raises instead of reading freed memory.
struct BoosterObject {
  PyObject_HEAD
  PyBooster* value;
  void destroy() {
    delete value;
    value = nullptr;
  }
};

BoosterObject* booster_object(PyObject* self) { return reinterpret_cast<BoosterObject*>(self); }

PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The options are parsed and validated before the Python object is allocated, so bad options
    // raise before any object exists. The unique_ptr frees the booster if the allocation fails,
    // and ownership passes to the object only afterwards.
    auto value = std::make_unique<PyBooster>(PyBooster::from_options(BoosterOptions::from_args(args, kwargs)));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    reinterpret_cast<BoosterObject*>(self)->value = value.release();
    return self;
  });
}

constexpr Param FIT_PARAMS[] = {
    {"x", true},           {"y", true},           {"weight", false},   {"exposure", false},
    {"feature_names", false}, {"class_labels", false}, {"monotone", false}, {"cat_x", false},
};

PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a("fit", FIT_PARAMS, args, kwargs);
    // Conversion in parameter order: types and dimensions only.
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    HeldArray y = to_f32_array(a.get(1), "y", 1);
    std::optional<HeldArray> weight = optional_f32_array1(a, 2);
    std::optional<HeldArray> exposure = optional_f32_array1(a, 3);
    // The copy thread count is computed before the categorical columns are converted, because
    // their conversion uses it.
    const std::size_t threads = copy_threads(booster_value(self));
    FitInputs in;
    in.feature_names = optional_arg<std::vector<std::string>>(a, 4, to_str_list);
    in.class_labels = optional_arg<std::vector<std::string>>(a, 5, to_str_list);
    in.monotone = optional_arg<std::vector<std::int8_t>>(a, 6, to_i8_list);
    in.cat_x = optional_arg<std::vector<data::LabelColumn>>(a, 7, [&](PyObject* o, const char* name) {
      return to_fit_label_columns(o, name, threads);
    });

    // The inputs are copied into owned vectors here, so the fit never reads Python memory.
    // HeapRelease is built after the copies, so that freed pages go back when the call ends, on
    // success or failure. Its count covers the numeric and categorical values only.
    copy_fit_arrays(in, x.get(), y.get(), weight, threads);
    if (exposure) in.exposure = array1_to_vec(exposure->get(), "exposure", threads);
    const HeapRelease release(copied_values(in.numeric, in.cat_x));
    in.booster = booster_value(self);

    // The inputs are moved into fit_owned, and the fit runs inside `interruptible`.
    engine::Model model = interruptible([&] { return fit_owned(std::move(in)); });
    return wrap_model(std::move(model));
  });
}

// The null entry ends the method table.
PyMethodDef g_methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(booster_fit)), METH_VARARGS | METH_KEYWORDS,
     "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
     "cat_x=None)\n--\n\n"
     "Fit a single-output model. `x` holds the numeric features (rows by columns, float32), `cat_x` the\n"
     "categorical columns as lists of str labels. Returns a `_Model`."},
    {"fit_multiclass", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(booster_fit_multiclass)),
     METH_VARARGS | METH_KEYWORDS, FIT_MULTICLASS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(booster_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<BoosterObject>)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, nullptr},  // filled from the option table on first use
    {0, nullptr},
};

PyType_Spec g_spec = {"_kelvarion._Booster", sizeof(BoosterObject), 0, CLASS_FLAGS, g_slots};

// Null until booster_type first creates the type, and returned from then on.
PyObject* g_type = nullptr;

}  // namespace

// Raises when the object holds no booster, either because it was never set or because destroy()
// has run.
const PyBooster& booster_value(PyObject* self) {
  const PyBooster* value = booster_object(self)->value;
  if (value == nullptr) throw no_native_value(self);
  return *value;
}

// The doc string is static, so the pointer placed in the slot stays valid for as long as the type
// exists. It is built and written into the slot only on the call that creates the type.
PyObject* booster_type() {
  if (g_type != nullptr) return g_type;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const std::string doc = booster_text_signature() + "\n--\n\nLow-level Python booster wrapper.";
    for (PyType_Slot& s : g_slots) {
      if (s.slot == Py_tp_doc) s.pfunc = const_cast<char*>(doc.c_str());
    }
    return cached_type(g_type, g_spec);
  });
}

}  // namespace kelvarion::py
