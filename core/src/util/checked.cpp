#include "util/checked.h"

#include <algorithm>
#include <cstdint>

#include "util/cancel.h"
#include "util/pool.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvarion::util {

void prepare_large_buffer(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t PAGE = 4096;
  constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + PAGE - 1) & ~(PAGE - 1);
  const std::uintptr_t end = (at + bytes) & ~(PAGE - 1);
  if (end <= begin) return;
  // Refusals (no huge pages configured, a kernel older than the populate request) leave the pages to the
  // fill, so the results are ignored.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // The pages are faulted in pieces on huge-page boundaries: within a pool's call on its threads (no two
  // threads fault one huge page), elsewhere on the calling thread, which keeps serving there.
  constexpr std::uintptr_t PIECE = 2 * HUGE;
  const std::uintptr_t base = begin & ~(PIECE - 1);
  if (!on_pool()) {
    // A piece at a time, so that a request to stop ends the faulting within one piece (the fill then raises it).
    for (std::uintptr_t b = begin; b < end && !cancel_requested(); b = std::min(end, (b & ~(PIECE - 1)) + PIECE)) {
      const std::uintptr_t e = std::min(end, (b & ~(PIECE - 1)) + PIECE);
      (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
    }
    return;
  }
  try {
    for_each_chunk(n_chunks(end - base, PIECE), 1, true, [&](std::size_t c, std::size_t, std::size_t) {
      const std::uintptr_t b = std::max(begin, base + c * PIECE);
      const std::uintptr_t e = std::min(end, base + (c + 1) * PIECE);
      (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
    });
  } catch (...) {
    // A request to stop (or a task that could not start) leaves the rest of the pages to the fill; the
    // request itself stays pending for the caller's next check.
  }
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace kelvarion::util
