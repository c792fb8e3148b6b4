#include "util/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <mutex>

#include "error.h"

using namespace kelvarion;

TEST(Pool, LowestFailingIndexWins) {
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
  std::vector<std::atomic<int>> hits(20001);
  util::for_each_chunk(20001, 8192, true, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_EQ(util::n_chunks(20001, 8192), 3u);
  try {
    util::parallel_tasks(3, [](std::size_t i) {
      if (i == 2) throw std::bad_alloc();
    });
    ADD_FAILURE();
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
  }
}
