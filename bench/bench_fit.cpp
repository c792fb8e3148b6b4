// Fit speed: a Poisson claim-frequency model with exposure on freMTPL2freq (678,013 rows; depth-3 trees,
// learning rate 0.05, interactions up to order 3), on the numeric columns alone and with the categorical
// columns added through k-fold target statistics, on each requested pool size, and optionally a 4-bag
// outer-bagged fit. Prints per fit: seconds, milliseconds per tree, CPU time over wall time, the share of
// each fit phase (from the fit profile) and a digest of the fitted model's binary document, so that runs of
// two builds can be compared bit for bit.
// Usage: bench_fit [--data PATH] [--trees N] [--reps R] [--threads 1,8] [--cases numeric,categorical] [--bag]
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
#include "common/setup.h"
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

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!bench::file_exists(opt.data)) {
    std::printf("bench_fit: data file %s not found; nothing to measure\n", opt.data.c_str());
    return 0;
  }
  // The phase split comes from the fit profile, which the fits write to standard error.
  setenv("KELVARION_PROFILE", "1", 1);
  try {
    const bench::FrequencyData freq = bench::load_frequency(opt.data);
    const std::vector<float>& y = freq.y();
    const engine::Config config = bench::frequency_config(opt.trees);
    const engine::FitSpec spec = bench::frequency_spec(freq.exposure());

    std::printf("bench_fit: %zu rows, Poisson with exposure, %d trees, depth 3, learning rate 0.05, %d repetition(s)\n",
                freq.table.n_rows, opt.trees, opt.reps);
    std::printf("phases: share of the fit's wall time in gradients (grad), tree growth (grow; of it histograms, "
                "hist) and raw-score updates (raw).\nOn every row of a large matrix the gradient pass also adds the "
                "previous tree to the raw scores\nand accumulates the first level's histogram chunks, so that "
                "work counts under grad there.\n\n");
    std::printf("%-12s %-12s %7s %9s %9s %8s %6s %6s %6s %6s %16s %18s\n", "case", "fit", "threads", "s/fit",
                "ms/tree", "cpu/wall", "grad", "grow", "hist", "raw", "train deviance", "model digest");

    bool identical = true;
    for (const std::string& name : opt.cases) {
      const bool categorical = name == "categorical";
      if (!categorical && name != "numeric") {
        std::fprintf(stderr, "bench_fit: unknown case %s\n", name.c_str());
        return 2;
      }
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
    std::printf("\nmodels identical across thread counts: %s\n", identical ? "yes" : "NO");
    return identical ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fit: %s\n", e.what());
    return 1;
  }
}
