// Chunked evaluation: the ranges the driver hands out, chunk-ordered combination of sums, the row index in
// messages, the first failing chunk, and results identical for 1, 2 and 8 threads.
#include "loss/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "loss/fixtures.h"
#include "util/pool.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::error_of;
using kelvarion::loss::test_support::objective;

namespace {

// Used to make one row of a sample fail the finiteness check.
const float NaN = std::numeric_limits<float>::quiet_NaN();
using Range = std::tuple<std::uint64_t, std::size_t, std::size_t>;

// Runs for_each_row_chunk inside a pool and records every (start, begin, end) callback under the
// mutex, since callbacks may come from several threads. Sorting removes the schedule's order, so
// the result compares as a set of ranges.
std::vector<Range> ranges_of(std::size_t n, std::size_t threads) {
  std::mutex m;
  std::vector<Range> seen;
  util::Pool pool(threads);
  pool.run([&] {
    for_each_row_chunk(n, [&](std::uint64_t start, std::size_t b, std::size_t e) {
      std::lock_guard<std::mutex> g(m);
      seen.emplace_back(start, b, e);
    });
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Rows valid for every objective: targets in (0, 1], scores in [-3, 3], varied weights.
struct Data {
  // One slice per input, all of the same length.
  std::vector<float> y, r, w;
};

// Each field is a fixed mix of the row index. For i = 1: 7919 mod 97 = 62, so y = 63/97; 104729
// mod 601 = 155, so r = -1.45; 31 mod 5 = 1, so w = 0.5.
Data sample(std::size_t n) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(static_cast<float>(1 + (i * 7919) % 97) / 97.0f);
    d.r.push_back(static_cast<float>(static_cast<int>((i * 104729) % 601) - 300) / 100.0f);
    d.w.push_back(static_cast<float>(1 + (i * 31) % 5) * 0.25f);
  }
  return d;
}

// Returns what f produced inside pool.run; the result type must be default-constructible and
// assignable.
template <class F>
auto with_threads(std::size_t threads, F&& f) {
  util::Pool pool(threads);
  decltype(f()) out{};
  pool.run([&] { out = f(); });
  return out;
}

}  // namespace

TEST(LossChunked, DriverRanges) {
  // Pinned at 8192 because the boundary rows in the tests below (8191, 8192, 16384) assume it.
  const std::size_t C = CHUNK_ROWS;
  ASSERT_EQ(C, 8192u);
  struct Case {
    std::size_t n;
    std::vector<Range> expected;
  };
  // start equals begin in every case here. Zero rows still give one empty range, and one row past
  // a multiple of C gives a trailing range of one row.
  const std::vector<Case> cases = {
      {0, {{0, 0, 0}}},
      {1, {{0, 0, 1}}},
      {C - 1, {{0, 0, C - 1}}},
      {C, {{0, 0, C}}},
      {C + 1, {{0, 0, C}, {C, C, C + 1}}},
      {2 * C + 1, {{0, 0, C}, {C, C, 2 * C}, {2 * C, 2 * C, 2 * C + 1}}},
  };
  for (const auto& c : cases) {
    // One thread and eight threads must hand out the same ranges.
    for (std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "n=" << c.n << " threads=" << threads);
      EXPECT_EQ(ranges_of(c.n, threads), c.expected);
    }
  }
}

// If the callback never ran, ran would keep the default id and differ from the caller's.
TEST(LossChunked, BelowOneChunkRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran;
  util::Pool pool(8);
  pool.run([&] { for_each_row_chunk(CHUNK_ROWS - 1, [&](std::uint64_t, std::size_t, std::size_t) { ran = std::this_thread::get_id(); }); });
  EXPECT_EQ(ran, caller);
}

TEST(LossChunked, FoldAddsChunkSumsInChunkOrder) {
  // A huge first value swallows every later +1 in one running sum, but not in the per-chunk sums.
  const std::size_t n = 2 * CHUNK_ROWS + 3616;
  std::vector<double> v(n, 1.0);
  // 1e16 is above 2^53, where the spacing of doubles is 2, so 1e16 + 1 rounds back to 1e16. A
  // single running sum therefore stays at 1e16, while the chunk sums are 1e16, 8192 and 3616 and
  // total 1e16 + 11808.
  v[0] = 1e16;
  const auto fold = [&](std::uint64_t, std::size_t b, std::size_t e) {
    DevianceFold f;
    for (std::size_t i = b; i < e; ++i) {
      f.weight += 1.0;
      f.deviance += v[i];
    }
    return f;
  };
  double chunk[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) chunk[i / CHUNK_ROWS] += v[i];
  // Starts from zero and adds the chunk sums in chunk order, the combination fold_row_chunks must
  // reproduce.
  const double expected = ((0.0 + chunk[0]) + chunk[1]) + chunk[2];
  double flat = 0.0;
  for (double x : v) flat += x;
  ASSERT_NE(expected, flat);  // the fixture distinguishes the two orders
  for (std::size_t threads : {1u, 2u, 8u}) {
    const DevianceFold f = with_threads(threads, [&] { return fold_row_chunks(n, fold); });
    EXPECT_EQ(f.deviance, expected) << threads;
    EXPECT_EQ(f.weight, static_cast<double>(n)) << threads;
  }
  // Below one chunk: one running sum.
  const DevianceFold small = fold_row_chunks(3, [](std::uint64_t start, std::size_t b, std::size_t e) {
    EXPECT_EQ(start, 0u);
    return DevianceFold{static_cast<double>(b), static_cast<double>(e)};
  });
  EXPECT_EQ(small.weight, 0.0);
  EXPECT_EQ(small.deviance, 3.0);
}

TEST(LossChunked, MessagesNameTheRowInTheFullSlices) {
  // 2C + 1 rows: row 10000 falls in chunk 1 and row 16384 is the only row of chunk 2, so the texts
  // prove that row indices are global, not positions within a chunk.
  const std::size_t n = 2 * CHUNK_ROWS + 1;
  struct Case {
    std::string name;
    std::size_t row;
    int op;  // 0 grad_hess, 1 deviance, 2 fused
    std::string text;
  };
  const std::vector<Case> cases = {
      {"poisson", 10000, 1, "poisson: y[10000] must be >= 0, got -1"},
      {"logistic", 10000, 2, "logistic: y[10000] must be in [0, 1], got -1"},
      {"gamma", 10000, 1, "gamma: y[10000] must be > 0, got -1"},
      {"tweedie", 2 * CHUNK_ROWS, 2, "tweedie: y[16384] must be >= 0, got -1"},
      {"poisson", 8192, 0, "poisson weight[8192] must be finite and >= 0, got -1"},
      {"logistic", 8191, 0, "logistic weight[8191] must be finite and >= 0, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Data d = sample(n);
    // grad_hess has no range check, so its case breaks a weight; the other entry points get a
    // negative target to reach the range text.
    if (c.op == 0) {
      d.w[c.row] = -1.0f;
    } else {
      d.y[c.row] = -1.0f;
    }
    for (std::size_t threads : {1u, 8u}) {
      util::Pool pool(threads);
      GradHess out;
      const auto loss = objective(c.name);
      // The error is raised inside pool.run; the test expects it to reach the caller unchanged.
      const PbError e = error_of([&] {
        pool.run([&] {
          if (c.op == 0) loss->grad_hess(d.y, d.r, d.w, out);
          if (c.op == 1) loss->deviance(d.y, d.r, d.w);
          if (c.op == 2) loss->grad_hess_and_deviance(d.y, d.r, d.w, out);
        });
      });
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST(LossChunked, FirstFailingChunkInRowOrderIsReported) {
  // Bad rows in chunks 0 and 2: chunk 0's row is reported, by every kind, on every schedule.
  Data d = sample(3 * CHUNK_ROWS);
  d.y[100] = NaN;
  d.y[2 * CHUNK_ROWS + 5] = NaN;
  // Twenty fresh 8-thread pools vary the schedule; chunk 2 may fail first in time, but row 100
  // must still be named.
  for (int attempt = 0; attempt < 20; ++attempt) {
    util::Pool pool(8);
    GradHess out;
    for (const char* name : {"logistic", "poisson", "gamma", "tweedie"}) {
      const auto loss = objective(name);
      const std::string expected = std::string(name) + " y[100] must be finite, got NaN";
      EXPECT_EQ(error_of([&] { pool.run([&] { loss->grad_hess(d.y, d.r, d.w, out); }); }).text(), expected);
      EXPECT_EQ(error_of([&] { pool.run([&] { loss->deviance(d.y, d.r, d.w); }); }).text(), expected);
      EXPECT_EQ(error_of([&] { pool.run([&] { loss->grad_hess_and_deviance(d.y, d.r, d.w, out); }); }).text(),
                expected);
    }
  }
}

TEST(LossChunked, TheFirstRefusedRowIsNamedWhateverItsFault) {
  // Exponentials are taken a block of rows at a time; a refused input and an overflowing gradient in one
  // block must still be reported in row order.
  struct Case {
    std::size_t overflow_row;  // y = 3e38 at raw 30: g = w * (mu - y) stays finite, so w = 1e30 overflows it
    std::size_t nan_row;       // y = NaN
    std::string text;
  };
  // Both faulty rows lie in chunk 1 (rows 8192 to 16383). Whichever row comes first in row order
  // decides the text: the overflow in the first case, the NaN in the second.
  const Case cases[] = {
      {9000, 9003, "poisson grad_hess row 9000 produced non-finite g/h: g=-inf, h=inf"},
      {9003, 9000, "poisson y[9000] must be finite, got NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Data d = sample(3 * CHUNK_ROWS);
    d.y[c.overflow_row] = 3e38f;
    d.r[c.overflow_row] = 30.0f;
    d.w[c.overflow_row] = 1e30f;
    d.y[c.nan_row] = NaN;
    GradHess out;
    EXPECT_EQ(error_of([&] { objective("poisson")->grad_hess(d.y, d.r, d.w, out); }).text(), c.text);
  }
}

TEST(LossChunked, ResultsAreIdenticalForAnyNumberOfThreads) {
  const Data d = sample(20000);
  for (const char* name : {"logistic", "poisson", "gamma", "tweedie"}) {
    SCOPED_TRACE(name);
    const auto loss = objective(name);
    std::vector<float> devs, fused_devs;
    std::vector<GradHess> grads, fused_grads;
    for (std::size_t threads : {1u, 2u, 8u}) {
      util::Pool pool(threads);
      GradHess gh, fused;
      float dev = 0.0f, fdev = 0.0f;
      pool.run([&] {
        loss->grad_hess(d.y, d.r, d.w, gh);
        dev = loss->deviance(d.y, d.r, d.w);
        fdev = loss->grad_hess_and_deviance(d.y, d.r, d.w, fused);
      });
      devs.push_back(dev);
      fused_devs.push_back(fdev);
      grads.push_back(gh);
      fused_grads.push_back(fused);
    }
    for (std::size_t k = 1; k < devs.size(); ++k) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(devs[k]), std::bit_cast<std::uint32_t>(devs[0]));
      // The fused deviance and fused gradients are compared with the plain calls' results, bit for
      // bit, across all thread counts.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(fused_devs[k]), std::bit_cast<std::uint32_t>(devs[0]));
      EXPECT_EQ(grads[k], grads[0]);
      EXPECT_EQ(fused_grads[k], grads[0]);
    }
    // Every row is written at its own position: the chunked gradients equal those of each row alone.
    for (std::size_t i = 0; i < d.y.size(); i += 997) {
      GradHess one;
      // std::span views the existing vectors; subspan(i, 1) selects row i alone.
      loss->grad_hess(std::span(d.y).subspan(i, 1), std::span(d.r).subspan(i, 1), std::span(d.w).subspan(i, 1), one);
      EXPECT_EQ(one.g[0], grads[0].g[i]) << i;
      EXPECT_EQ(one.h[0], grads[0].h[i]) << i;
    }
    EXPECT_EQ(grads[0].g.size(), d.y.size());
  }
}

TEST(LossChunked, PoissonDevianceIsTheSumOfChunkSums) {
  // Deviance of 20000 rows: (rows 0-8191) + (8192-16383) + (16384-19999), each sum in row order, with the
  // term 2w·(y·ln(y/mu) - (y - mu)) and mu = exp(r) in f32.
  const Data d = sample(20000);
  double chunk[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double y = d.y[i], w = d.w[i];
    // std::exp on a float argument picks the float overload, so mu is rounded to f32 before it is
    // widened.
    const double mu = std::exp(d.r[i]);
    // i / CHUNK_ROWS places each row in its chunk's sum; within a chunk the terms are added in row
    // order.
    chunk[i / CHUNK_ROWS] += (w + w) * (y * std::log(y / mu) - (y - mu));
  }
  // Summed in double and rounded to float once at the end, then compared exactly.
  const float expected = static_cast<float>(((0.0 + chunk[0]) + chunk[1]) + chunk[2]);
  for (std::size_t threads : {1u, 2u, 8u}) {
    const float dev = with_threads(threads, [&] { return objective("poisson")->deviance(d.y, d.r, d.w); });
    EXPECT_EQ(dev, expected) << threads;
  }
}
