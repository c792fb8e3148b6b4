// Tree growth throughput: grows depth-3 oblivious trees on synthetic binned data shaped like freMTPL2freq
// (678,013 rows, nine axes from 4 to 254 bins with skewed code frequencies and a few missing codes), with
// full and quantized histograms, on all rows and on a half-row sample, on a 1-thread and an 8-thread pool.
// Reports milliseconds per tree and nanoseconds per row-axis (tree time / (grown rows x axes)).
// Usage: bench_tree [trees per configuration] [rows]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/setup.h"
#include "engine/split.h"
#include "error.h"
#include "util/pool.h"

using namespace kelvarion;
namespace split = kelvarion::engine::split;

namespace {

struct Synthetic {
  data::BinnedMatrix x;
  loss::GradHess gh;
  std::vector<float> weight;
};

Synthetic make_data(std::uint32_t n_rows) {
  // Bin counts of the numeric and categorical columns of the frequency data after binning at max_bin 254.
  const std::vector<std::uint16_t> bins = {8, 14, 80, 83, 115, 254, 13, 4, 24};
  std::mt19937_64 rng(2024);
  Synthetic s;
  s.x.n_rows = n_rows;
  std::vector<double> signal(n_rows, 0.0);
  for (std::size_t a = 0; a < bins.size(); ++a) {
    // Skewed codes: a geometric-like draw folded into the grid, so a few bins hold most rows.
    std::geometric_distribution<int> geo(2.5 / bins[a]);
    std::vector<std::uint8_t> col(n_rows);
    for (std::uint32_t i = 0; i < n_rows; ++i) {
      const bool missing = rng() % 100 == 0;
      col[i] = missing ? 0 : static_cast<std::uint8_t>(1 + geo(rng) % (bins[a] - 1));
      signal[i] += 0.3 * std::sin(0.7 * col[i] + static_cast<double>(a));
    }
    s.x.columns.push_back(std::move(col));
    data::BorderGrid g;
    for (int i = 0; i + 2 < bins[a]; ++i) g.borders.push_back(static_cast<float>(i));
    g.n_bins = bins[a];
    s.x.grids.push_back(std::move(g));
    s.x.provenance.push_back({data::FeatureId{static_cast<std::uint32_t>(a)}, data::AxisKind::numeric()});
  }
  // Poisson-like gradients at a constant score: g = mu * exposure - y, h = mu * exposure.
  std::uniform_real_distribution<double> expo(0.05, 1.0);
  s.gh.g.resize(n_rows);
  s.gh.h.resize(n_rows);
  s.weight.resize(n_rows);
  for (std::uint32_t i = 0; i < n_rows; ++i) {
    const double mu = 0.1 * std::exp(signal[i]) * expo(rng);
    std::poisson_distribution<int> y(mu);
    s.gh.g[i] = static_cast<float>(0.1 * expo(rng) - y(rng));
    s.gh.h[i] = static_cast<float>(mu);
    s.weight[i] = 1.0f;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int trees = bench::positive_arg(argc, argv, 1, 20);
  const auto n_rows = static_cast<std::uint32_t>(argc > 2 ? std::max(1000L, std::atol(argv[2])) : 678013L);
  try {
    const Synthetic s = make_data(n_rows);
    std::vector<std::uint32_t> axes(s.x.n_axes());
    for (std::size_t a = 0; a < axes.size(); ++a) axes[a] = static_cast<std::uint32_t>(a);
    std::vector<std::uint32_t> all(n_rows);
    for (std::uint32_t i = 0; i < n_rows; ++i) all[i] = i;
    std::vector<std::uint32_t> half;
    std::mt19937_64 rng(7);
    for (std::uint32_t i = 0; i < n_rows; ++i) {
      if (rng() % 2 == 0) half.push_back(i);
    }

    std::printf("bench_tree: %u rows x %zu axes (bins:", n_rows, axes.size());
    for (const auto& g : s.x.grids) std::printf(" %u", unsigned(g.n_bins));
    std::printf("), depth 3, %d trees per configuration\n\n", trees);
    std::printf("%-10s %-10s %8s %12s %12s %16s\n", "histogram", "rows", "threads", "median ms", "best ms",
                "ns/row-axis");

    bool identical = true;
    for (const bool quantized : {false, true}) {
      for (const bool sampled : {false, true}) {
        const std::vector<std::uint32_t>& rows = sampled ? half : all;
        std::optional<split::GrownTree> first;
        for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
          util::Pool pool(threads);
          split::GrowParams p;
          p.lambda = 1.0;
          p.learning_rate = 0.05;
          p.quantized = quantized;
          p.max_delta_step = 0.7;
          std::optional<split::GrownTree> g;
          pool.run([&] { g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, rows, axes, p, s.weight); });
          std::uint32_t round = 0;
          std::vector<double> ms = bench::sorted_seconds(trees, [&] {
            p.round = round++;
            pool.run([&] { g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, rows, axes, p, s.weight); });
          });
          for (double& v : ms) v *= 1000.0;
          if (!first) {
            first = g;
          } else if (!g || !(g->tree == first->tree) || g->leaf_map != first->leaf_map) {
            identical = false;
          }
          const double median = ms[ms.size() / 2];
          const double ns_row_axis = median * 1e6 / (static_cast<double>(rows.size()) * static_cast<double>(axes.size()));
          std::printf("%-10s %-10s %8zu %12.2f %12.2f %16.3f\n", quantized ? "quantized" : "full",
                      sampled ? "half" : "all", threads, median, ms.front(), ns_row_axis);
        }
      }
    }
    std::printf("\ntrees identical on 1 and 8 threads: %s\n", identical ? "yes" : "NO");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tree failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
