// Fit speed: a Poisson claim-frequency model with exposure on the numeric columns of freMTPL2freq
// (678,013 rows; 500 trees of depth 3, learning rate 0.05; columns binned by bin_columns), on a 1-thread
// and an 8-thread pool, and the same options as a 4-bag outer-bagged fit (bag subsample 0.8, merged by the
// model soup) on the 8-thread pool. Prints seconds per fit and per tree, and the training deviance.
// Usage: bench_fit [path/to/freMTPL2freq.csv.gz] [n_trees] [repetitions] [thread counts, e.g. 1,8]
// With KELVARION_PROFILE set, every fit also writes its phase profile to standard error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/setup.h"
#include "data/bin.h"
#include "boosters/config.h"
#include "engine/booster.h"
#include "error.h"
#include "util/pool.h"

using namespace kelvarion;

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : bench::default_data_path("freMTPL2freq.csv.gz");
  const int n_trees = bench::positive_arg(argc, argv, 2, 500);
  const int reps = bench::positive_arg(argc, argv, 3, 1);
  std::vector<std::size_t> thread_counts;
  if (argc > 4) {
    for (const char* s = argv[4]; *s;) {
      char* end = nullptr;
      const long v = std::strtol(s, &end, 10);
      if (end == s) break;
      if (v > 0) thread_counts.push_back(static_cast<std::size_t>(v));
      s = *end == ',' ? end + 1 : end;
    }
  }
  if (thread_counts.empty()) thread_counts = {1, 8};
  if (!bench::file_exists(path)) {
    std::printf("bench_fit: data file %s not found; nothing to measure\n", path.c_str());
    return 0;
  }
  try {
    const bench::FrequencyData freq = bench::load_frequency(path);
    const std::vector<std::string>& names = freq.names;
    const std::vector<float>& y = freq.y();
    const std::vector<float>& exposure = freq.exposure();

    data::BinnedMatrix matrix;
    util::Pool(8).run([&] { matrix = data::bin::bin_columns(freq.columns, std::nullopt, data::BinConfig{}, 0); });

    const engine::Config config = bench::frequency_config(n_trees);
    const engine::Booster booster(config);
    const engine::FitSpec spec = bench::frequency_spec(exposure);

    std::printf("bench_fit: %zu rows x %zu numeric axes (", freq.table.n_rows, names.size());
    for (std::size_t i = 0; i < names.size(); ++i) std::printf("%s%s", i ? ", " : "", names[i].c_str());
    std::printf("), Poisson with exposure, %d trees, depth 3, learning rate 0.05, %d repetition(s)\n\n", n_trees,
                reps);
    std::printf("%-14s %8s %12s %14s %8s %18s\n", "fit", "threads", "s per fit", "ms per tree", "trees",
                "train deviance");

    std::vector<float> offset;
    offset.reserve(exposure.size());
    for (float e : exposure) offset.push_back(std::log(e));
    const std::vector<float> ones(matrix.n_rows, 1.0f);
    // Times `reps` fits on a pool of `threads`, prints one table row and returns the last model. Seconds per
    // tree divide by the trees the fit grew (every bag's trees for an outer bag).
    const auto measure = [&](const char* label, const engine::Booster& fitter, std::size_t threads) {
      util::Pool pool(threads);
      engine::Model model;
      const double median = bench::median_seconds(reps, [&] { pool.run([&] { model = fitter.fit(matrix, y, spec); }); });
      // Training deviance of the fitted model: its raw scores with the exposure offset.
      std::vector<float> raw(matrix.n_rows);
      model.score_trees(matrix, std::span<const float>(offset), raw);
      const double dev = static_cast<double>(spec.loss->deviance(y, raw, ones));
      const double per_tree_ms = model.trees.empty() ? 0.0 : 1000.0 * median / static_cast<double>(model.trees.size());
      std::printf("%-14s %8zu %12.3f %14.3f %8zu %18.3f\n", label, threads, median, per_tree_ms, model.trees.size(),
                  dev);
      std::fflush(stdout);
      return model;
    };

    std::vector<engine::Model> models;
    for (const std::size_t threads : thread_counts) models.push_back(measure("single", booster, threads));

    engine::Config bagged = config;
    bagged.ensemble = boosters::EnsembleSpec::OuterBag{4, 0.8f, std::nullopt};
    measure("outer bag x4", engine::Booster(bagged), 8);

    bool identical = true;
    for (const auto& m : models) identical = identical && m == models.front();
    std::printf("\nsingle-fit models identical across thread counts: %s\n", identical ? "yes" : "NO");
    return identical ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fit: %s\n", e.what());
    return 1;
  }
}
