/*
 * Tests the thread pool and the parallel helpers used with it. The tests cover which error is
 * reported when several tasks fail, and that a failure other than PbError comes back as an
 * internal PbError. They also check that a pool never uses more threads than it was given, that
 * chunks cover a range exactly once, and where the on_pool mark holds. Last, alongside must run
 * its background next to its foreground and finish both before it reports anything.
 */
#include "util/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>
#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <mutex>

#include "error.h"

using namespace kelvarion;

TEST(Pool, LowestFailingIndexWins) {
  // With one thread the tasks run in order. With eight they may fail in any order, yet task 5 must
  // still be the one reported.
  for (std::size_t threads : {1u, 8u}) {
    util::Pool pool(threads);
    try {
      pool.run([] {
        util::parallel_tasks(64, [](std::size_t i) {
          if (i == 5 || i == 40 || i == 63) throw PbError::invalid_input("task " + std::to_string(i));
        });
      });
      ADD_FAILURE();
    } catch (const PbError& e) {
      EXPECT_STREQ(e.what(), "invalid input: task 5");
    }
  }
}

// 256 tasks that each sleep 200 µs give the pool every reason to spread out, so the set of thread
// ids shows the limit.
TEST(Pool, PrivateArenaUsesAtMostNThreads) {
  util::Pool pool(2);
  std::mutex m;
  std::set<std::thread::id> ids;
  pool.run([&] {
    util::parallel_tasks(256, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard<std::mutex> g(m);
      ids.insert(std::this_thread::get_id());
    });
  });
  EXPECT_LE(ids.size(), 2u);
}

TEST(Pool, ChunksCoverRangeAndForeignErrorsBecomeInternal) {
  // The counters are atomic because chunks may run at the same time. Each slot must be hit exactly
  // once.
  std::vector<std::atomic<int>> hits(20001);
  util::for_each_chunk(20001, 8192, true, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  // 20001 split into chunks of 8192 gives [0, 8192), [8192, 16384) and [16384, 20001).
  EXPECT_EQ(util::n_chunks(20001, 8192), 3u);
  try {
    util::parallel_tasks(3, [](std::size_t i) {
      // std::bad_alloc is not a PbError and is thrown outside any pool, yet it still arrives as a
      // PbError of kind Internal.
      if (i == 2) throw std::bad_alloc();
    });
    ADD_FAILURE();
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
  }
}

// Calls run through a pool are marked on the calling thread and in every task they start, whatever thread
// runs it; work started outside one (serving) is not, even when it runs parallel tasks.
TEST(Pool, OnPoolMarksTheCallsOfAPoolAndTheirTasks) {
  const auto marks_in_tasks = [] {
    std::vector<std::atomic<int>> seen(64);
    util::parallel_tasks(seen.size(), [&](std::size_t i) { seen[i] = util::on_pool() ? 1 : 0; });
    int on = 0;
    for (const auto& s : seen) on += s.load();
    return on;
  };
  EXPECT_FALSE(util::on_pool());
  // Outside a pool, parallel tasks are not marked, even though they may run on worker threads.
  EXPECT_EQ(marks_in_tasks(), 0);
  for (const std::size_t threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(threads);
    // A thread count of 0 here stands for the default-constructed pool.
    const auto pool = threads == 0 ? std::make_unique<util::Pool>() : std::make_unique<util::Pool>(threads);
    bool inside = false;
    int tasks = 0;
    int long_tasks = 0;
    pool->run([&] {
      inside = util::on_pool();
      tasks = marks_in_tasks();
      std::atomic<int> on{0};
      util::parallel_long_tasks(4, [&](std::size_t) { on += util::on_pool() ? 1 : 0; });
      long_tasks = on.load();
    });
    EXPECT_TRUE(inside);
    EXPECT_EQ(tasks, 64);
    EXPECT_EQ(long_tasks, 4);
    EXPECT_FALSE(util::on_pool()) << "the mark ends with the call";
  }
}

// The background runs beside the calling thread's foreground (on another thread when the pool has one), it has
// ended whenever alongside returns or throws, and the foreground's failure is reported before the background's.
TEST(Pool, AlongsideOverlapsAndEndsBothBeforeReporting) {
  for (const std::size_t threads : {1, 4}) {
    util::Pool pool(threads);
    pool.run([&] {
      // With a thread to spare, the background starts while the foreground waits for it.
      std::atomic<bool> started{false};
      std::thread::id background_thread;
      util::alongside(
          [&] {
            background_thread = std::this_thread::get_id();
            started = true;
          },
          [&] {
            // With spare threads, the foreground waits up to about 2000 ms for the background to
            // start. That wait would hang with one thread, so it is skipped there.
            for (int i = 0; threads > 1 && !started && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
      EXPECT_TRUE(started);
      // With a single thread, the background runs on the calling thread itself.
      EXPECT_EQ(background_thread != std::this_thread::get_id(), threads > 1);

      std::atomic<bool> finished{false};
      const auto slow_background = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      };
      // The foreground fails at once while the background still sleeps for 20 ms. alongside must
      // wait for the background before it throws.
      EXPECT_THROW(util::alongside(slow_background, [] { throw PbError::invalid_input("foreground"); }), PbError);
      EXPECT_TRUE(finished) << "the background has ended before the failure is reported";
      try {
        util::alongside([] { throw PbError::invalid_input("background"); },
                        [] { throw PbError::invalid_input("foreground"); });
        ADD_FAILURE() << "nothing thrown";
      } catch (const PbError& e) {
        // When both sides fail, the foreground's error wins.
        EXPECT_STREQ(e.what(), "invalid input: foreground");
      }
      try {
        util::alongside([] { throw std::runtime_error("background"); }, [] {});
        ADD_FAILURE() << "nothing thrown";
      } catch (const PbError& e) {
        // A non-PbError from the background is wrapped, keeping its what() after the prefix
        // "worker task failed: ".
        EXPECT_STREQ(e.what(), "internal bug: worker task failed: background");
      }
    });
  }
}
