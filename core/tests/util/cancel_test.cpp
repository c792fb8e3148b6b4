#include "util/cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "error.h"
#include "util/checked.h"
#include "util/pool.h"

using namespace kelvarion;
using util::Cancelled;
using util::CancelScope;

namespace {

constexpr std::chrono::nanoseconds EVERY_CHECK{0};

bool throws_cancelled() {
  try {
    util::check_cancel();
  } catch (const Cancelled&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(Cancel, PollAnswersOnTheInstallingThreadUntilItSaysStop) {
  EXPECT_FALSE(throws_cancelled()) << "no scope, no check";
  int polls = 0;
  {
    CancelScope scope([&] { return ++polls == 3; }, EVERY_CHECK);
    EXPECT_FALSE(throws_cancelled());
    EXPECT_FALSE(throws_cancelled());
    EXPECT_FALSE(scope.requested());
    EXPECT_TRUE(throws_cancelled());
    EXPECT_TRUE(scope.requested());
    // Once asked to stop, every later check stops without asking again.
    EXPECT_TRUE(throws_cancelled());
    EXPECT_TRUE(util::cancel_requested());
    EXPECT_EQ(polls, 3);
  }
  EXPECT_FALSE(throws_cancelled()) << "the scope ended with its call";
}

TEST(Cancel, PollsNoOftenerThanItsInterval) {
  int polls = 0;
  CancelScope scope([&] { return ++polls > 0; }, std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(throws_cancelled());
  EXPECT_EQ(polls, 0);
}

TEST(Cancel, InnerScopeGivesWayToTheOuterOne) {
  CancelScope outer([] { return true; }, EVERY_CHECK);
  {
    CancelScope inner([] { return false; }, EVERY_CHECK);
    EXPECT_FALSE(throws_cancelled());
  }
  EXPECT_TRUE(throws_cancelled());
}

// Pool tasks run under the scope of the thread that started them: they see its request, but only that
// thread ever runs the poll.
TEST(Cancel, PoolTasksCarryTheScopeAndNeverPoll) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex m;
  std::set<std::thread::id> pollers;
  std::atomic<bool> say_stop{false};
  CancelScope scope(
      [&] {
        const std::lock_guard lock(m);
        pollers.insert(std::this_thread::get_id());
        return say_stop.load();
      },
      EVERY_CHECK);
  std::vector<int> stopped(256, -1);
  util::Pool pool(4);
  pool.run([&] {
    util::parallel_tasks(stopped.size(), [&](std::size_t i) {
      stopped[i] = util::cancel_requested() ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  });
  for (const int s : stopped) ASSERT_EQ(s, 0);
  EXPECT_EQ(pollers, std::set<std::thread::id>{caller});

  say_stop = true;
  EXPECT_TRUE(throws_cancelled());
  // Once asked, every task sees the request: a task stops at its first check, or does not start at all (each
  // task of a parallel pass checks first), and the pass ends with Cancelled.
  std::fill(stopped.begin(), stopped.end(), -1);
  EXPECT_THROW(pool.run([&] {
    util::parallel_tasks(stopped.size(), [&](std::size_t i) { stopped[i] = throws_cancelled() ? 1 : 0; });
  }),
               Cancelled);
  for (const int s : stopped) ASSERT_NE(s, 0);
  EXPECT_EQ(pollers, std::set<std::thread::id>{caller});
}

// A long pass over chunks polls on the calling thread, which takes chunks too, and stops soon after the
// request: in chunk order, right before the chunk of the poll that said stop; in parallel, long before the
// 10,000 chunks (half a second of work on four threads) are through.
TEST(Cancel, PassesOverChunksStopAtTheirNextChunk) {
  for (const std::size_t threads : {1u, 4u}) {
    std::atomic<std::size_t> started{0};
    int polls = 0;
    CancelScope scope([&] { return ++polls == 3; }, EVERY_CHECK);
    util::Pool pool(threads);
    EXPECT_THROW(pool.run([&] {
      util::for_each_chunk(100000, 10, threads > 1, [&](std::size_t, std::size_t, std::size_t) {
        started++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    }),
                 Cancelled)
        << threads;
    if (threads == 1) {
      EXPECT_EQ(started.load(), 2u);
    } else {
      EXPECT_LT(started.load(), 10000u);
    }
  }
}

TEST(Cancel, LongTasksRunOnceEachAndReportTheLowestFailure) {
  for (const std::size_t threads : {1u, 3u, 8u}) {
    std::vector<std::atomic<int>> runs(9);
    util::Pool(threads).run([&] { util::parallel_long_tasks(runs.size(), [&](std::size_t i) { runs[i]++; }); });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << threads;
    try {
      util::Pool(threads).run([&] {
        util::parallel_long_tasks(9, [](std::size_t i) {
          if (i == 2) throw Cancelled{};
          if (i == 6) throw PbError::invalid_input("task 6");
        });
      });
      ADD_FAILURE() << "no failure reported";
    } catch (const Cancelled&) {
      // The lowest failing task was cancelled; that reaches the caller as it is, not as an internal error.
    }
  }
}

// The calling thread is done with its own share and waits while another thread's task runs until asked to
// stop: the wait itself must poll, or the task would never end.
TEST(Cancel, WaitingThreadPollsForTasksRunningElsewhere) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere_started{false};
  std::atomic<int> polls{0};
  CancelScope scope([&] { return ++polls >= 2; }, EVERY_CHECK);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(20);
  bool cancelled = false;
  try {
    util::Pool(2).run([&] {
      util::parallel_long_tasks(2, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) {
          // Keep the caller busy until the other task has started, so that it cannot take both.
          while (!elsewhere_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          return;
        }
        elsewhere_started = true;
        while (std::chrono::steady_clock::now() < deadline) {
          util::check_cancel();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    });
  } catch (const Cancelled&) {
    cancelled = true;
  }
  EXPECT_TRUE(elsewhere_started);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A sequential pass in pieces checks before each piece, in order; a table written in pieces holds its n copies,
// and stops at the poll that asks (one per 2^20 items).
TEST(Cancel, PiecesCheckBeforeEachAndTablesWrittenInPiecesStop) {
  std::vector<std::size_t> begins;
  util::for_each_piece(10, 4, [&](std::size_t b, std::size_t e) {
    begins.push_back(b);
    EXPECT_EQ(e, std::min<std::size_t>(b + 4, 10));
  });
  EXPECT_EQ(begins, (std::vector<std::size_t>{0, 4, 8}));
  const std::size_t n = (std::size_t{3} << 20) + 5;
  const std::vector<std::uint32_t> table = util::alloc_vec_in_pieces<std::uint32_t>(n, "table", 7u);
  EXPECT_EQ(table.size(), n);
  EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](std::uint32_t v) { return v == 7u; }));
  for (const int stop_at : {1, 4}) {
    int polls = 0;
    CancelScope scope([&] { return ++polls == stop_at; }, EVERY_CHECK);
    EXPECT_THROW(util::alloc_vec_in_pieces<std::uint32_t>(n, "table", 7u), Cancelled) << stop_at;
    EXPECT_EQ(polls, stop_at);
  }
}

// A poll may start another call on its thread (a signal handler run by it calls the module): run apart, that call
// sees neither the outer scope nor the outer pool mark, its checks never poll the outer scope, and while it waits
// for its own tasks the thread takes none of the outer call's.
TEST(Cancel, ACallStartedByAPollRunsApartFromTheOuterCall) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> in_nested{false};
  std::atomic<int> outer_polls_in_nested{0};
  std::atomic<int> outer_tasks_in_nested{0};
  int nested_runs = 0;
  int nested_polls = 0;
  bool saw_scope = true;
  bool saw_pool = true;
  CancelScope outer(
      [&] {
        if (in_nested) ++outer_polls_in_nested;
        if (nested_runs++ == 0) {
          in_nested = true;
          EXPECT_TRUE(util::within_call());
          util::run_apart([&] {
            saw_scope = util::current_cancel_scope() != nullptr || util::within_call();
            saw_pool = util::on_pool();
            util::parallel_tasks(256, [&](std::size_t) { util::check_cancel(); });
            CancelScope own([&] { return ++nested_polls > 1000; }, EVERY_CHECK);
            util::check_cancel();
            util::parallel_tasks(256, [&](std::size_t) { util::check_cancel(); });
          });
          in_nested = false;
        }
        return false;
      },
      EVERY_CHECK);
  util::Pool(3).run([&] {
    util::parallel_tasks(512, [&](std::size_t) {
      if (in_nested && std::this_thread::get_id() == caller) ++outer_tasks_in_nested;
      util::check_cancel();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
  });
  EXPECT_EQ(nested_runs > 0, true);
  EXPECT_FALSE(saw_scope);
  EXPECT_FALSE(saw_pool);
  EXPECT_GE(nested_polls, 1);
  EXPECT_EQ(outer_polls_in_nested.load(), 0);
  EXPECT_EQ(outer_tasks_in_nested.load(), 0);
  EXPECT_FALSE(outer.requested());
}

TEST(Cancel, AnErrorOfACallRunApartReachesItsCaller) {
  EXPECT_FALSE(util::within_call());
  const CancelScope scope([] { return false; }, std::chrono::hours(1));
  EXPECT_TRUE(util::within_call());
  EXPECT_THROW(util::run_apart([] { throw PbError::invalid_input("nested"); }), PbError);
  EXPECT_EQ(util::current_cancel_scope(), &scope) << "the caller's scope is its own again";
}
