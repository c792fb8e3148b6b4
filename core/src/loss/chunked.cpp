#include "loss/chunked.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <stdexcept>  // util/checked.h names std::length_error

#include "util/checked.h"
#include "util/pool.h"

namespace kelvarion::loss {

namespace {

// Runs body(k, start, end) for every chunk on the pool. A failing chunk records its index; a chunk that
// comes later in row order than a recorded failure is not started, while earlier chunks still run, so the
// error rethrown (util::parallel_tasks keeps the lowest failing index) is always that of the first failing
// chunk in row order, whatever the schedule.
template <class Body>
void run_chunks(std::size_t n, const Body& body) {
  const std::size_t nc = util::n_chunks(n, CHUNK_ROWS);
  std::atomic<std::size_t> first_failed{nc};
  util::parallel_tasks(nc, [&](std::size_t k) {
    if (k > first_failed.load(std::memory_order_acquire)) return;
    const std::uint64_t start =
        util::checked_mul<std::uint64_t>(static_cast<std::uint64_t>(CHUNK_ROWS), k, "loss chunk start");
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(start + CHUNK_ROWS, n));
    try {
      body(k, start, end);
    } catch (...) {
      std::size_t seen = first_failed.load(std::memory_order_relaxed);
      while (k < seen && !first_failed.compare_exchange_weak(seen, k, std::memory_order_acq_rel)) {
      }
      throw;
    }
  });
}

}  // namespace

void for_each_row_chunk(std::size_t n, const RangeTask& f) {
  if (n < CHUNK_ROWS) {
    f(0, 0, n);
    return;
  }
  run_chunks(n, [&](std::size_t, std::uint64_t start, std::size_t end) {
    f(start, static_cast<std::size_t>(start), end);
  });
}

DevianceFold fold_row_chunks(std::size_t n, const RangeFold& f) {
  if (n < CHUNK_ROWS) return f(0, 0, n);
  std::vector<DevianceFold> parts = util::alloc_vec<DevianceFold>(util::n_chunks(n, CHUNK_ROWS), "deviance chunks");
  run_chunks(n, [&](std::size_t k, std::uint64_t start, std::size_t end) {
    parts[k] = f(start, static_cast<std::size_t>(start), end);
  });
  DevianceFold total;
  for (const DevianceFold& p : parts) {
    total.weight += p.weight;
    total.deviance += p.deviance;
  }
  return total;
}

}  // namespace kelvarion::loss
