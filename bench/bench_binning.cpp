// Training binning throughput: bin_columns over the numeric columns of freMTPL2freq (grid finding with the
// default 200000-row subsample and max_bin 254, then coding every row), on a 1-thread and an 8-thread pool.
// Usage: bench_binning [path/to/freMTPL2freq.csv.gz] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/csv.h"
#include "data/bin.h"
#include "error.h"
#include "util/pool.h"

using namespace kelvarion;

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : bench::default_data_path("freMTPL2freq.csv.gz");
  // Repetitions are clamped to at least 1, so a non-numeric argument (atoi gives 0) still runs
  // once and `ms` is never empty at the median step.
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // A missing data file ends with status 0: nothing is measured, and this is not reported as a
  // failure.
  if (!bench::file_exists(path)) {
    std::printf("bench_binning: data file %s not found; nothing to measure\n", path.c_str());
    return 0;
  }
  try {
    const bench::CsvTable table = bench::load_csv_gz(path);
    const std::vector<std::string> names = {"Exposure", "VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"};
    std::vector<std::vector<float>> columns;
    // Columns are stored in the order of `names`, so index j here matches `grids[j]` in the
    // bins-per-column report.
    for (const auto& n : names) columns.push_back(table.float_column(n));

    const data::BinConfig cfg;  // the module's settings: subsample 200000, max_bin 254, no minimum rows per bin
    std::printf("bench_binning: %zu rows x %zu numeric columns (", table.n_rows, columns.size());
    for (std::size_t i = 0; i < names.size(); ++i) std::printf("%s%s", i ? ", " : "", names[i].c_str());
    std::printf("), max_bin %d, subsample %u, %d repetitions\n\n", int(cfg.max_bin), cfg.subsample_for_binning, reps);
    std::printf("%8s %12s %12s %16s %16s\n", "threads", "median ms", "best ms", "rows/s", "values/s");

    std::vector<data::BinnedMatrix> results;
    // Each pool size gets a fresh pool. Its last matrix is moved into `results`, so results[0]
    // comes from 1 thread and results[1] from 8.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      util::Pool pool(threads);
      data::BinnedMatrix m;
      // Untimed warm-up run on this pool; its result is overwritten by the timed runs.
      pool.run([&] { m = data::bin::bin_columns(columns, std::nullopt, cfg, 0); });  // warm-up
      std::vector<double> ms;
      for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        pool.run([&] { m = data::bin::bin_columns(columns, std::nullopt, cfg, 0); });
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      // For an even count this takes the upper middle value: 4 repetitions give index 2, the third
      // fastest.
      const double median = ms[ms.size() / 2];
      // Throughput comes from the median, e.g. 678013 rows in 100 ms gives 6.78e6 rows/s; values/s
      // multiplies that by the 6 columns.
      const double rows_per_s = static_cast<double>(table.n_rows) / (median / 1000.0);
      std::printf("%8zu %12.1f %12.1f %16.3e %16.3e\n", threads, median, ms.front(), rows_per_s,
                  rows_per_s * static_cast<double>(columns.size()));
      results.push_back(std::move(m));
    }
    std::printf("\nresults identical on 1 and 8 threads: %s\n", results[0] == results[1] ? "yes" : "NO");
    std::printf("bins per column:");
    for (std::size_t j = 0; j < names.size(); ++j) std::printf(" %s=%d", names[j].c_str(), int(results[0].grids[j].n_bins));
    std::printf("\n");
    // The exit status is 1 when the two pool sizes produce different matrices, so scripts can
    // catch thread-dependent binning.
    return results[0] == results[1] ? 0 : 1;
  } catch (const std::exception& e) {
    // Catches any exception thrown by loading, column extraction or binning, and exits with status
    // 1.
    std::fprintf(stderr, "bench_binning: %s\n", e.what());
    return 1;
  }
}
