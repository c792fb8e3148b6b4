// Fit speed: a Poisson claim-frequency model with exposure on freMTPL2freq (678,013 rows; depth-3 trees,
// learning rate 0.05, interactions up to order 3), on the numeric columns alone and with the categorical
// columns added through k-fold target statistics, on each requested pool size, and optionally a 4-bag
// outer-bagged fit. Prints per fit: seconds, milliseconds per tree, CPU time over wall time, the share of
// each fit phase (from the fit profile) and a digest of the fitted model's binary document, so that runs of
// two builds can be compared bit for bit.
// With --synthetic ROWS the fits run on a generated book of that many rows instead (bench/common/synthetic.h:
// five numeric factors, four categorical ones of 5, 11, 22 and 200 levels handed over as label columns) and
// each fit is timed whole, binning included, as the Python module runs it: set-up (binning plus a 1-tree fit),
// the binning alone and the boosting after it (the N-tree fit less the 1-tree fit), each with its CPU time over
// wall time.
// With --levels the data set's fits are measured at each listed processor level (see common/levels.h) in
// one table.
// Usage: bench_fit [--data PATH | --synthetic ROWS] [--trees N] [--reps R] [--threads 1,8]
//                  [--cases numeric,categorical] [--bag] [--levels avx512,avx2,baseline]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "boosters/config.h"
#include "common/levels.h"
#include "common/setup.h"
#include "common/synthetic.h"
#include "data/bin.h"
#include "engine/boost/profiler.h"
#include "engine/booster.h"
#include "error.h"
#include "serialize/documents.h"
#include "util/pool.h"

using namespace kelvarion;
namespace prof = kelvarion::engine::boost::prof;

namespace {

struct Options {
  std::string data = bench::default_data_path("freMTPL2freq.csv.gz");
  int trees = 500;
  int reps = 1;
  std::vector<std::size_t> threads = {1, 8};
  std::vector<std::string> cases = {"numeric"};
  bool bag = false;
  std::size_t synthetic_rows = 0;  // 0: the data file
};

std::vector<std::string> split_list(const char* s) {
  std::vector<std::string> out;
  std::string cur;
  for (; *s; ++s) {
    if (*s == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *s;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--data") {
      o.data = v, ++i;
    } else if (a == "--trees") {
      o.trees = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--threads") {
      o.threads.clear();
      for (const auto& t : split_list(v)) o.threads.push_back(static_cast<std::size_t>(std::max(1, std::atoi(t.c_str()))));
      ++i;
    } else if (a == "--cases") {
      o.cases = split_list(v), ++i;
      for (const std::string& name : o.cases) {
        if (name != "numeric" && name != "categorical") {
          std::fprintf(stderr, "bench_fit: unknown case %s\n", name.c_str());
          std::exit(2);
        }
      }
    } else if (a == "--synthetic") {
      o.synthetic_rows = static_cast<std::size_t>(std::max(1ll, std::atoll(v))), ++i;
    } else if (a == "--bag") {
      o.bag = true;
    } else {
      std::fprintf(stderr, "bench_fit: unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// FNV-1a over the model's binary document.
std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

double phase_seconds(const std::vector<prof::ProfileEntry>& profile, std::string_view label) {
  for (const auto& e : profile) {
    if (e.label == label) return e.duration.as_secs_f64();
  }
  return 0.0;
}

struct Timed {
  double wall = 0.0;
  double cpu = 0.0;
};

template <class F>
Timed timed(F&& f) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Binning and fit of the generated book, as the Python module runs a fit: the numeric columns alone, or with
// the label columns binned through target statistics (the default encoding options).
// `binning` receives the wall and CPU time of the binning alone.
engine::Model fit_synthetic(const bench::SyntheticBook& book, bool categorical, const engine::Booster& booster,
                            const engine::FitSpec& spec, Timed& binning) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto binned_at = [&] {
    binning.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    binning.cpu = cpu_seconds() - c0;
  };
  if (!categorical) {
    const data::BinnedMatrix matrix = data::bin::bin_columns(book.numeric, std::nullopt, data::BinConfig{}, 0);
    binned_at();
    return booster.fit(matrix, book.y, spec);
  }
  std::vector<data::bin::NumericColumn> numeric;
  for (std::size_t j = 0; j < book.numeric.size(); ++j) {
    numeric.push_back({book.numeric[j], data::FeatureId{static_cast<std::uint32_t>(j)}});
  }
  static const cat::TsConfig ts;
  std::vector<data::bin::CatTrainColumn> cats;
  for (std::size_t j = 0; j < book.categorical.size(); ++j) {
    cats.push_back({book.categorical[j], std::cref(ts),
                    data::FeatureId{static_cast<std::uint32_t>(book.numeric.size() + j)}, cat::TsEncodingId{0}});
  }
  data::bin::TrainBinning binned = data::bin::bin_train_columns(numeric, cats, book.y, std::nullopt, spec.exposure,
                                                                data::BinConfig{}, 0, /*with_full=*/false);
  binned_at();
  return booster.fit_train(binned.train, book.y, spec, cat::CatEncoderStore{std::move(binned.encoders)});
}

int run_synthetic(const Options& opt) {
  const auto g0 = std::chrono::steady_clock::now();
  const bench::SyntheticBook book = bench::make_synthetic_book(opt.synthetic_rows);
  const double gen = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  const engine::FitSpec spec = bench::frequency_spec(book.exposure);
  const engine::Booster one(bench::frequency_config(1));
  const engine::Booster full(bench::frequency_config(opt.trees));
  const double mrows = static_cast<double>(opt.synthetic_rows) / 1e6;
  std::printf(
      "bench_fit: synthetic book of %zu rows (generated in %.1f s), Poisson with exposure, %d trees, depth 3, "
      "learning rate 0.05, %d repetition(s), medians\n",
      opt.synthetic_rows, gen, opt.trees, opt.reps);
  std::printf(
      "set-up: binning and a 1-tree fit (binning alone: bin s, bin c/w); boosting: the %d-tree fit less the 1-tree "
      "fit; cpu/wall: CPU time over wall time\n\n",
      opt.trees);
  std::printf("%-12s %7s %9s %9s %8s %10s %9s %12s %10s %18s\n", "case", "threads", "setup s", "bin s", "bin c/w",
              "setup c/w", "ms/tree", "ms/tree/Mrow", "boost c/w", "model digest");
  bool identical = true;
  for (const std::string& name : opt.cases) {
    const bool categorical = name == "categorical";
    std::optional<std::uint64_t> first_digest;
    for (const std::size_t threads : opt.threads) {
      util::Pool pool(threads);
      std::vector<double> setup_wall, bin_wall, bin_ratio, setup_ratio, tree_ms, boost_ratio;
      std::uint64_t h = 0;
      for (int rep = 0; rep < opt.reps; ++rep) {
        engine::Model model;
        Timed binning{}, ignored{};
        const Timed t1 =
            timed([&] { pool.run([&] { model = fit_synthetic(book, categorical, one, spec, binning); }); });
        const Timed tn =
            timed([&] { pool.run([&] { model = fit_synthetic(book, categorical, full, spec, ignored); }); });
        bin_wall.push_back(binning.wall);
        bin_ratio.push_back(binning.cpu / std::max(binning.wall, 1e-9));
        setup_wall.push_back(t1.wall);
        setup_ratio.push_back(t1.cpu / t1.wall);
        const double boost_wall = std::max(tn.wall - t1.wall, 1e-9);
        tree_ms.push_back(1000.0 * boost_wall / std::max(1, opt.trees - 1));
        boost_ratio.push_back((tn.cpu - t1.cpu) / boost_wall);
        h = digest(serialize::encode_model(model));
      }
      if (!first_digest) first_digest = h;
      identical = identical && h == *first_digest;
      const double per_tree = median(tree_ms);
      std::printf("%-12s %7zu %9.3f %9.3f %8.2f %10.2f %9.2f %12.3f %10.2f   %016llx\n", name.c_str(), threads,
                  median(setup_wall), median(bin_wall), median(bin_ratio), median(setup_ratio), per_tree,
                  per_tree / mrows, median(boost_ratio), static_cast<unsigned long long>(h));
      std::fflush(stdout);
    }
  }
  std::printf("\nmodels identical across thread counts: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> levels = bench::split_commas(bench::take_arg(argc, argv, "--levels", true));
  const bool rows_only = !bench::take_arg(argc, argv, bench::ROWS_ONLY_FLAG, false).empty();
  const Options opt = parse(argc, argv);
  if (opt.synthetic_rows > 0) {
    if (!levels.empty()) {
      std::fprintf(stderr, "bench_fit: --levels measures the data set's fits, not --synthetic\n");
      return 2;
    }
    try {
      return run_synthetic(opt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_fit: %s\n", e.what());
      return 1;
    }
  }
  char header[256];
  std::snprintf(header, sizeof header, "%-12s %-12s %7s %9s %9s %8s %6s %6s %6s %6s %16s %18s", "case", "fit",
                "threads", "s/fit", "ms/tree", "cpu/wall", "grad", "grow", "hist", "raw", "train deviance",
                "model digest");
  if (!bench::file_exists(opt.data)) {
    std::printf("bench_fit: data file %s not found; nothing to measure\n", opt.data.c_str());
    return 0;
  }
  if (!levels.empty()) {
    std::printf("bench_fit at levels of KELVARION_CPU: %d trees, %d repetition(s); each level runs alone in turn\n\n",
                opt.trees, opt.reps);
    try {
      // The row key: case, fit and threads.
      return bench::print_levels(levels, argc, argv, header, 33, [](const std::string&) { return true; }) ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_fit: %s\n", e.what());
      return 2;
    }
  }
  // The phase split comes from the fit profile, which the fits write to standard error.
  setenv("KELVARION_PROFILE", "1", 1);
  try {
    const bench::FrequencyData freq = bench::load_frequency(opt.data);
    const std::vector<float>& y = freq.y();
    const engine::Config config = bench::frequency_config(opt.trees);
    const engine::FitSpec spec = bench::frequency_spec(freq.exposure());

    if (!rows_only) {
      std::printf("bench_fit: %zu rows, Poisson with exposure, %d trees, depth 3, learning rate 0.05, %d repetition(s)\n",
                  freq.table.n_rows, opt.trees, opt.reps);
      std::printf("phases: share of the fit's wall time in gradients (grad), tree growth (grow; of it histograms, "
                  "hist) and raw-score updates (raw).\nOn every row of a large matrix the gradient pass also adds the "
                  "previous tree to the raw scores\nand accumulates the first level's histogram chunks, so that "
                  "work counts under grad there.\n\n");
      std::printf("%s\n", header);
    }

    bool identical = true;
    for (const std::string& name : opt.cases) {
      const bool categorical = name == "categorical";
      const bench::FitData data = categorical ? bench::categorical_fit_data(freq, y, spec, 8)
                                              : bench::numeric_fit_data(freq, 8);
      struct Run {
        const char* label;
        engine::Config config;
        std::vector<std::size_t> threads;
      };
      std::vector<Run> runs = {{"single", config, opt.threads}};
      if (opt.bag) {
        engine::Config bagged = config;
        bagged.ensemble = boosters::EnsembleSpec::OuterBag{4, 0.8f, std::nullopt};
        runs.push_back({"outer bag x4", bagged, {8}});
      }
      for (const Run& run : runs) {
        const engine::Booster booster(run.config);
        std::optional<std::uint64_t> first_digest;
        for (const std::size_t threads : run.threads) {
          util::Pool pool(threads);
          engine::Model model;
          std::vector<double> wall;
          std::vector<double> cpu;
          std::vector<prof::ProfileEntry> profile;
          for (int rep = 0; rep < opt.reps; ++rep) {
            const double c0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            pool.run([&] {
              model = data.encoders.encoders.empty() ? booster.fit(data.matrix, y, spec)
                                                     : booster.fit_train(data.matrix, y, spec, data.encoders);
              profile = prof::snapshot();
            });
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            cpu.push_back(cpu_seconds() - c0);
          }
          std::vector<double> sorted = wall;
          std::sort(sorted.begin(), sorted.end());
          const double median = sorted[sorted.size() / 2];
          double cpu_ratio = 0.0;
          for (std::size_t i = 0; i < wall.size(); ++i) cpu_ratio += cpu[i] / wall[i];
          cpu_ratio /= static_cast<double>(wall.size());
          const double dev = bench::training_deviance(model, data.matrix, y, spec);
          const std::uint64_t h = digest(serialize::encode_model(model));
          if (!first_digest) first_digest = h;
          identical = identical && h == *first_digest;
          const double last = wall.back();
          const auto share = [&](std::string_view label) { return 100.0 * phase_seconds(profile, label) / last; };
          const double per_tree = model.trees.empty() ? 0.0 : 1000.0 * median / static_cast<double>(model.trees.size());
          std::printf("%-12s %-12s %7zu %9.3f %9.3f %8.2f %5.1f%% %5.1f%% %5.1f%% %5.1f%% %16.3f %016llx\n",
                      name.c_str(), run.label, threads, median, per_tree, cpu_ratio, share(prof::GRAD_HESS),
                      share(prof::GROW_TREE), share(prof::GROW_HIST_BUILD), share(prof::UPDATE_RAW), dev,
                      static_cast<unsigned long long>(h));
          std::fflush(stdout);
        }
      }
    }
    if (!rows_only) std::printf("\nmodels identical across thread counts: %s\n", identical ? "yes" : "NO");
    return identical ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fit: %s\n", e.what());
    return 1;
  }
}
