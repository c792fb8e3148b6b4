// The worker pool: the only concurrency in the core. oneTBB underneath; the process-wide pool by default,
// a private arena of exactly n threads when a fit fixes the thread count. Tasks never let an exception
// escape: each writes its outcome into its own slot and the failure of the lowest index is rethrown, so the
// reported error never depends on scheduling. Tasks run under the cancellation scope of the thread that
// started them (util/cancel).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace kelvarion::util {

// A pool to run work in: the process-wide pool, or a private arena of exactly `n_threads` threads.
class Pool {
 public:
  Pool();  // process-wide
  explicit Pool(std::size_t n_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `f` on the calling thread with every parallel step inside it using this pool.
  void run(const std::function<void()>& f);

  // 0 for the process-wide pool.
  std::size_t n_threads() const noexcept { return n_threads_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t n_threads_ = 0;
};

// Runs task(i) for every i in [0, n) in parallel on the current pool and waits for all of them. If any task
// failed, rethrows the error of the lowest failing index (a PbError; anything else becomes an internal error).
// With more than one task, each checks for cancellation before it starts (util/cancel), so that the calling
// thread, which takes tasks too, polls its scope while a long parallel pass runs.
void parallel_tasks(std::size_t n, const std::function<void(std::size_t)>& task);

// parallel_tasks for a few long tasks (outer bags): the calling thread takes tasks as well and, once none is
// left to start, waits for the others in short steps, polling its cancellation scope between them, so that
// a request to stop reaches the tasks still running on other threads. Errors as for parallel_tasks; a
// cancelled task's Cancelled is rethrown like any other failure.
void parallel_long_tasks(std::size_t n, const std::function<void(std::size_t)>& task);

// Number of chunks of `chunk` items covering n items.
constexpr std::size_t n_chunks(std::size_t n, std::size_t chunk) { return n == 0 ? 0 : (n - 1) / chunk + 1; }

// Runs f(chunk_index, begin, end) over [0, n) cut in chunks of `chunk` items; in parallel when `parallel`,
// else in chunk order on the calling thread. Errors and cancellation checks as for parallel_tasks.
void for_each_chunk(std::size_t n, std::size_t chunk, bool parallel,
                    const std::function<void(std::size_t, std::size_t, std::size_t)>& f);

// Runs `background` as a task of the current pool while the calling thread runs `foreground`, then waits for
// both: serial work that only the calling thread may do overlaps parallel work on the pool's other threads.
// The failure of `foreground` is rethrown first, then that of `background` (as for parallel_tasks).
void alongside(const std::function<void()>& background, const std::function<void()>& foreground);

// Runs f so that a thread waiting inside it never picks up unrelated outer work (one bag's run and profile).
void isolated(const std::function<void()>& f);

// Whether the current thread works for a call run through Pool::run (on the calling thread or as one of its
// parallel tasks). Work outside one, such as serving, keeps to its calling thread even where it could be
// spread.
bool on_pool() noexcept;

// Whether the current thread works for a call inside a cancellation scope or on a pool: code that such a call
// runs on it (the scope's poll, for one) and that starts another call must start it with run_apart.
bool within_call() noexcept;

// Runs f as a call of its own on a thread that works for another call (within_call): without that call's
// cancellation scope and pool mark, and in a task arena of its own. While f waits for its parallel steps the
// thread then takes none of the other call's tasks, whose checks would poll the other call's scope, and no
// cancellation of the other call's task groups reaches f's. f runs on the calling thread; its error is rethrown.
void run_apart(const std::function<void()>& f);

// Number of hardware threads the process may use.
std::size_t hardware_threads();

}  // namespace kelvarion::util
