#include "util/pool.h"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "error.h"
#include "util/cancel.h"
#include "util/numfmt.h"

namespace kelvarion::util {

namespace {

// Whether the thread works for a call run through a pool (see on_pool).
thread_local bool t_on_pool = false;

// Sets the current thread's mark while it lives.
class PoolMark {
 public:
  explicit PoolMark(bool on) noexcept : saved_(t_on_pool) { t_on_pool = on; }
  ~PoolMark() { t_on_pool = saved_; }
  PoolMark(const PoolMark&) = delete;
  PoolMark& operator=(const PoolMark&) = delete;

 private:
  bool saved_;
};

}  // namespace

bool on_pool() noexcept { return t_on_pool; }

bool within_call() noexcept { return t_on_pool || current_cancel_scope() != nullptr; }

void run_apart(const std::function<void()>& f) {
  const CarriedCancelScope no_scope(nullptr);
  const PoolMark off_pool(false);
  std::exception_ptr err;
  // A fresh arena keeps the reserved slot for the calling thread, which runs f there.
  tbb::task_arena own;
  own.execute([&] {
    try {
      f();
    } catch (...) {
      err = std::current_exception();
    }
  });
  if (err) std::rethrow_exception(err);
}

struct Pool::Impl {
  std::unique_ptr<tbb::global_control> limit;  // raises TBB's thread cap when n exceeds the hardware
  std::unique_ptr<tbb::task_arena> arena;
};

Pool::Pool() : impl_(std::make_unique<Impl>()) {}

Pool::Pool(std::size_t n_threads) : impl_(std::make_unique<Impl>()), n_threads_(n_threads) {
  if (n_threads == 0) throw PbError::invalid_config("a pool needs at least one thread");
  // TBB counts threads in an int: a larger request cannot be honoured and must not wrap around.
  if (n_threads > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw PbError::invalid_config(util::str(n_threads, " threads exceed the limit of ", std::numeric_limits<int>::max()));
  }
  if (n_threads > hardware_threads()) {
    impl_->limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n_threads);
  }
  // One slot is the calling thread's, so the arena runs exactly n threads in all.
  impl_->arena = std::make_unique<tbb::task_arena>(static_cast<int>(n_threads), 1);
}

Pool::~Pool() = default;

void Pool::run(const std::function<void()>& f) {
  if (!impl_->arena) {
    const PoolMark mark(true);
    f();
    return;
  }
  std::exception_ptr err;
  CancelScope* scope = current_cancel_scope();
  impl_->arena->execute([&] {
    const CarriedCancelScope carried(scope);
    const PoolMark mark(true);
    try {
      f();
    } catch (...) {
      err = std::current_exception();
    }
  });
  if (err) std::rethrow_exception(err);
}

namespace {

std::exception_ptr as_pb_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const PbError&) {
    return p;
  } catch (const Cancelled&) {
    return p;
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(PbError::internal("worker task allocation failed"));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(PbError::internal(std::string("worker task failed: ") + e.what()));
  } catch (...) {
    return std::make_exception_ptr(PbError::internal("worker task failed"));
  }
}

void rethrow_lowest(std::vector<std::exception_ptr>& slots) {
  for (auto& s : slots) {
    if (s) std::rethrow_exception(as_pb_error(s));
  }
}

}  // namespace

void parallel_tasks(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  std::vector<std::exception_ptr> slots(n);
  if (n == 1) {
    try {
      task(0);
    } catch (...) {
      slots[0] = std::current_exception();
    }
  } else {
    CancelScope* scope = current_cancel_scope();
    const bool pooled = on_pool();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      const CarriedCancelScope carried(scope);
      const PoolMark mark(pooled);
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        try {
          check_cancel();
          task(i);
        } catch (...) {
          slots[i] = std::current_exception();
        }
      }
    });
  }
  rethrow_lowest(slots);
}

void parallel_long_tasks(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n <= 1) {
    parallel_tasks(n, task);
    return;
  }
  CancelScope* scope = current_cancel_scope();
  const bool pooled = on_pool();
  std::vector<std::exception_ptr> slots(n);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t finished = 0;  // guarded by mutex
  // Every runner takes the next task not yet started until none is left, so the calling thread's share
  // follows from the schedule alone and each task's outcome lands in its own slot.
  const auto take_tasks = [&] {
    const CarriedCancelScope carried(scope);
    const PoolMark mark(pooled);
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        slots[i] = std::current_exception();
      }
      const std::lock_guard lock(mutex);
      if (++finished == n) all_done.notify_all();
    }
  };
  tbb::task_group helpers;
  try {
    for (std::size_t k = 1; k < n; ++k) helpers.run(take_tasks);
  } catch (...) {
    // Fewer helpers only means the calling thread takes more of the tasks.
  }
  take_tasks();
  {
    std::unique_lock lock(mutex);
    while (finished < n) {
      all_done.wait_for(lock, CANCEL_POLL_INTERVAL);
      lock.unlock();
      (void)cancel_requested();  // the running tasks see a request at their next check
      lock.lock();
    }
  }
  helpers.wait();
  rethrow_lowest(slots);
}

void alongside(const std::function<void()>& background, const std::function<void()>& foreground) {
  CancelScope* scope = current_cancel_scope();
  const bool pooled = on_pool();
  std::exception_ptr background_error;
  const auto run_background = [&] {
    const CarriedCancelScope carried(scope);
    const PoolMark mark(pooled);
    try {
      background();
    } catch (...) {
      background_error = std::current_exception();
    }
  };
  tbb::task_group group;
  bool started = false;
  try {
    group.run(run_background);
    started = true;
  } catch (...) {
    // Not started: it runs after the foreground instead.
  }
  std::exception_ptr foreground_error;
  try {
    foreground();
  } catch (...) {
    foreground_error = std::current_exception();
  }
  // The background reads what the caller owns: it ends before anything unwinds.
  if (started) {
    group.wait();
  } else if (!foreground_error) {
    run_background();
  }
  if (foreground_error) std::rethrow_exception(foreground_error);
  if (background_error) std::rethrow_exception(as_pb_error(background_error));
}

void for_each_chunk(std::size_t n, std::size_t chunk, bool parallel,
                    const std::function<void(std::size_t, std::size_t, std::size_t)>& f) {
  const std::size_t nc = n_chunks(n, chunk);
  auto run_chunk = [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t end = begin + chunk < n ? begin + chunk : n;
    f(c, begin, end);
  };
  if (parallel) {
    parallel_tasks(nc, run_chunk);
  } else {
    for (std::size_t c = 0; c < nc; ++c) {
      check_cancel();
      run_chunk(c);
    }
  }
}

void isolated(const std::function<void()>& f) { tbb::this_task_arena::isolate([&] { f(); }); }

std::size_t hardware_threads() {
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace kelvarion::util
