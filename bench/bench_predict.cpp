// Prediction speed: a Poisson claim-frequency model with exposure (500 trees of depth 3, learning rate 0.05)
// fitted on the numeric columns of freMTPL2freq, then serving on the calling thread alone, as a prediction
// does: coding every column against the model's grids (bin_values, and the value-by-value `bin`), scoring
// the raw scores (score_trees) and predicting on the response scale (predict_binned). Prints the median
// milliseconds and nanoseconds per row of each step, and a digest of the codes and of the predictions so that
// two builds can be checked to give the same bits. With --levels it measures each listed processor level (see
// common/levels.h) in one table.
// Usage: bench_predict [path/to/freMTPL2freq.csv.gz] [n_trees] [repetitions] [--levels avx512,avx2,baseline]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/levels.h"
#include "common/setup.h"
#include "data/bin.h"
#include "engine/booster.h"
#include "engine/score.h"
#include "error.h"
#include "util/pool.h"

using namespace kelvarion;

namespace {

// FNV-1a over raw bytes: equal digests mean equal bits.
std::uint64_t digest(const void* data, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> levels = bench::split_commas(bench::take_arg(argc, argv, "--levels", true));
  const bool rows_only = !bench::take_arg(argc, argv, bench::ROWS_ONLY_FLAG, false).empty();
  const std::string path = argc > 1 ? argv[1] : bench::default_data_path("freMTPL2freq.csv.gz");
  const int n_trees = bench::positive_arg(argc, argv, 2, 500);
  const int reps = bench::positive_arg(argc, argv, 3, 7);
  if (!bench::file_exists(path)) {
    std::printf("bench_predict: data file %s not found; nothing to measure\n", path.c_str());
    return 0;
  }
  char header[128];
  std::snprintf(header, sizeof header, "%-26s %12s %12s %18s", "step", "ms", "ns per row", "digest");
  if (!levels.empty()) {
    std::printf("bench_predict at levels of KELVARION_CPU: %d trees, %d repetition(s); each level runs alone in turn\n\n",
                n_trees, reps);
    try {
      // The row key: the step; the sum of two steps carries no digest.
      const auto has_digest = [](const std::string& key) { return key.rfind("bin_values + predict", 0) != 0; };
      return bench::print_levels(levels, argc, argv, header, 26, has_digest) ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_predict: %s\n", e.what());
      return 2;
    }
  }
  try {
    const bench::FrequencyData freq = bench::load_frequency(path);
    const std::vector<std::string>& names = freq.names;
    const std::vector<std::vector<float>>& columns = freq.columns;

    // The fit is not timed: it only provides a realistic model.
    data::BinnedMatrix train;
    engine::Model model;
    const engine::Config config = bench::frequency_config(n_trees);
    const engine::FitSpec spec = bench::frequency_spec(freq.exposure());
    util::Pool(8).run([&] {
      train = data::bin::bin_columns(columns, std::nullopt, data::BinConfig{}, 0);
      model = engine::Booster(config).fit(train, freq.y(), spec);
    });

    const std::size_t n_rows = freq.table.n_rows;
    std::size_t max_borders = 0;
    for (const auto& g : model.grids) max_borders = std::max(max_borders, g.borders.size());
    if (!rows_only) {
      std::printf("bench_predict: %zu rows x %zu numeric axes, Poisson model of %zu trees (depth 3), "
                  "largest grid %zu borders, %d repetition(s), calling thread only\n\n",
                  n_rows, names.size(), model.trees.size(), max_borders, reps);
      std::printf("%s\n", header);
    }

    const auto report = [&](const char* label, double secs, std::optional<std::uint64_t> h) {
      std::printf("%-26s %12.3f %12.2f", label, 1000.0 * secs,
                  n_rows == 0 ? 0.0 : 1e9 * secs / static_cast<double>(n_rows));
      if (h) std::printf(" %18llx", static_cast<unsigned long long>(*h));
      std::printf("\n");
      std::fflush(stdout);
    };

    // Serving matrix: the model's grids and provenance, codes from the raw columns.
    data::BinnedMatrix serve;
    serve.grids = model.grids;
    serve.provenance = model.provenance;
    serve.n_rows = static_cast<std::uint32_t>(n_rows);
    serve.columns.resize(columns.size());
    const double t_values = bench::median_seconds(reps, [&] {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        serve.columns[j] = data::bin::bin_values(columns[j], model.grids[j]);
      }
    });
    std::uint64_t h_codes = 0xcbf29ce484222325ull;
    for (const auto& c : serve.columns) h_codes = digest(c.data(), c.size(), h_codes);
    report("bin_values, all columns", t_values, h_codes);

    std::vector<std::vector<std::uint8_t>> one_by_one(columns.size());
    const double t_single = bench::median_seconds(reps, [&] {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        one_by_one[j].assign(n_rows, 0);
        for (std::size_t r = 0; r < n_rows; ++r) one_by_one[j][r] = data::bin::bin(model.grids[j], columns[j][r]);
      }
    });
    std::uint64_t h_single = 0xcbf29ce484222325ull;
    for (const auto& c : one_by_one) h_single = digest(c.data(), c.size(), h_single);
    report("bin, value by value", t_single, h_single);

    std::vector<float> raw(n_rows);
    const double t_raw = bench::median_seconds(reps, [&] { model.score_trees(serve, std::nullopt, raw); });
    report("score_trees (raw)", t_raw, digest(raw.data(), raw.size() * sizeof(float)));

    // Each scoring kernel the processor offers, on the same matrix: they must give the same bits.
    bool kernels_agree = true;
    const std::pair<engine::ScoreKernel, const char*> kernels[] = {{engine::ScoreKernel::Portable, "portable"},
                                                                   {engine::ScoreKernel::Avx2, "avx2"}};
    for (const auto& [kernel, name] : kernels) {
      if (!engine::score_kernel_available(kernel)) continue;
      std::vector<float> by_kernel(n_rows);
      const double t = bench::median_seconds(reps, [&] {
        engine::score_trees_prevalidated_with(kernel, model, serve, std::nullopt, by_kernel);
      });
      const std::string label = std::string("  kernel ") + name;
      report(label.c_str(), t, digest(by_kernel.data(), by_kernel.size() * sizeof(float)));
      kernels_agree = kernels_agree && by_kernel == raw;
    }

    std::vector<float> pred;
    const double t_pred = bench::median_seconds(reps, [&] { pred = model.predict_binned(serve, std::nullopt); });
    report("predict_binned (response)", t_pred, digest(pred.data(), pred.size() * sizeof(float)));

    report("bin_values + predict", t_values + t_pred, std::nullopt);

    // The row-by-row reference: intercept, then alpha * leaf of each tree through the single-row lookup.
    std::vector<float> reference(n_rows);
    std::vector<std::uint8_t> row(serve.columns.size());
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t j = 0; j < row.size(); ++j) row[j] = serve.columns[j][r];
      float acc = model.f0 + 0.0f;
      for (const auto& [alpha, tree] : model.trees) acc = acc + alpha * tree.lookup(row);
      reference[r] = acc;
    }
    const bool same_codes = h_codes == h_single;
    const bool same_raw = std::memcmp(reference.data(), raw.data(), n_rows * sizeof(float)) == 0;
    if (!rows_only) {
      std::printf("\nbin_values and bin give the same codes: %s\n", same_codes ? "yes" : "NO");
      std::printf("score_trees gives the bits of the row-by-row lookup: %s\n", same_raw ? "yes" : "NO");
      std::printf("every scoring kernel gives the same bits: %s\n", kernels_agree ? "yes" : "NO");
    }
    return same_codes && same_raw && kernels_agree ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_predict: %s\n", e.what());
    return 1;
  }
}
