// Stopping a long call part way. Whoever starts the call may install a CancelScope with a poll for its
// duration; the work calls check_cancel() between units (a boosting round, a bag, a selection candidate, a
// batch of check points) and unwinds with Cancelled once the poll has asked to stop. Tasks of the pool carry
// the scope of the thread that started them, so every thread of the call sees the request. Another call that
// code run by the poll starts on the installing thread runs apart from the scope (util::run_apart).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <type_traits>

namespace kelvarion::util {

// How often the installing thread polls at most: a check between polls costs one clock read.
inline constexpr std::chrono::milliseconds CANCEL_POLL_INTERVAL{50};

// What a cancelled call unwinds with. Not a PbError: it is no failure of the system, and the installer of
// the scope maps it back to whatever made its poll say stop.
struct Cancelled {};

class CancelScope {
 public:
  // `poll` answers whether to stop; it runs only on the installing thread, at most once per `interval`,
  // and never again once it has said yes.
  explicit CancelScope(std::function<bool()> poll,
                       std::chrono::steady_clock::duration interval = CANCEL_POLL_INTERVAL);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // Whether the poll has asked to stop.
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // On any thread: whether the call is to stop, polling first when this is the installing thread and a
  // poll is due.
  bool stop_now();

 private:
  std::function<bool()> poll_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_poll_;
  std::thread::id owner_;
  std::atomic<bool> requested_{false};
  CancelScope* previous_;
};

// Throws Cancelled when the current thread's call is to stop; without a scope it does nothing.
void check_cancel();

// check_cancel without the throw, for a thread that waits on others: whether they are being asked to stop.
bool cancel_requested();

// Items of a sequential pass that reads or adds at random (a cache miss, a hash map's lookup or a division each)
// between two checks for cancellation: a millisecond or so of work.
inline constexpr std::size_t ITEMS_PER_CANCEL_CHECK = std::size_t{1} << 16;

// Units of simple work (a cell times a tree, an add or two each) between two checks for cancellation in a loop
// whose steps vary widely in size: a millisecond or so.
inline constexpr std::uint64_t WORK_PER_CANCEL_CHECK = std::uint64_t{1} << 20;

// Counts the work a loop has done and checks for cancellation each time WORK_PER_CANCEL_CHECK units have
// gathered: a loop of small steps checks rarely, one of large steps at every step.
class CancelMeter {
 public:
  void add(std::uint64_t units) {
    done_ += units;
    if (done_ < WORK_PER_CANCEL_CHECK) return;
    done_ = 0;
    check_cancel();
  }

 private:
  std::uint64_t done_ = 0;
};

// Bytes of a document read or written between two checks for cancellation: a millisecond or so of parsing.
inline constexpr std::size_t BYTES_PER_CANCEL_CHECK = std::size_t{1} << 18;

// Checks for cancellation each time a position that only grows (the bytes a reader has taken or a writer has
// put out) passes another BYTES_PER_CANCEL_CHECK, so that a pass over a document of any size ends soon after
// a request to stop, and a small document makes no check at all.
class ProgressCheck {
 public:
  void at(std::size_t position) {
    if (position < next_) return;
    next_ = position + BYTES_PER_CANCEL_CHECK;
    check_cancel();
  }

 private:
  std::size_t next_ = BYTES_PER_CANCEL_CHECK;
};

// Runs f(begin, end) over [0, n) in pieces of `piece` items, in order on the calling thread, with a check for
// cancellation before each: a long sequential pass that a request to stop ends within one piece.
template <class F>
void for_each_piece(std::size_t n, std::size_t piece, F&& f) {
  for (std::size_t begin = 0; begin < n; begin += piece) {
    check_cancel();
    f(begin, std::min(n, begin + piece));
  }
}

// std::sort of [first, last) by `less` (std::stable_sort with `stable`) with a check for cancellation every
// ITEMS_PER_CANCEL_CHECK comparisons: a sort of millions of texts, each comparison a cache miss or two, runs for
// a second or more. The items must be trivially copyable: a stop mid-sort leaves the range's contents
// unspecified, for a call that unwinds and drops them.
template <class It, class Less>
void sort_checking_cancel(It first, It last, Less less, bool stable = false) {
  static_assert(std::is_trivially_copyable_v<typename std::iterator_traits<It>::value_type>);
  std::size_t since_check = 0;
  const auto counted = [&](const auto& a, const auto& b) {
    if (++since_check == ITEMS_PER_CANCEL_CHECK) {
      since_check = 0;
      check_cancel();
    }
    return less(a, b);
  };
  if (stable) {
    std::stable_sort(first, last, counted);
  } else {
    std::sort(first, last, counted);
  }
}

// The scope of the current thread (null without one), to carry into work that runs for it elsewhere.
CancelScope* current_cancel_scope() noexcept;

// Makes `scope` the current thread's scope while it lives (a pool task running for another thread's call).
class CarriedCancelScope {
 public:
  explicit CarriedCancelScope(CancelScope* scope) noexcept;
  ~CarriedCancelScope();
  CarriedCancelScope(const CarriedCancelScope&) = delete;
  CarriedCancelScope& operator=(const CarriedCancelScope&) = delete;

 private:
  CancelScope* saved_;
};

}  // namespace kelvarion::util
