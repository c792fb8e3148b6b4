// Fit profiler: per-thread phase timings and memory lines, written to standard error only when the
// environment holds KELVARION_PROFILE. It never changes a result and its output can never fail a fit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarion::engine::boost::prof {

// Phase labels. A label holding a '.' is a nested span: a subset of a top-level phase, left out of the total.
inline constexpr std::string_view GRAD_HESS = "grad_hess";
inline constexpr std::string_view GROW_TREE = "grow_tree";
inline constexpr std::string_view LEAF_REFINE = "leaf_refine";
inline constexpr std::string_view UPDATE_RAW = "update_raw";
inline constexpr std::string_view EARLYSTOP_EVAL = "earlystop_eval";
inline constexpr std::string_view REFINE_INIT_DEV = "refine.init_dev";
inline constexpr std::string_view REFINE_GRAD_HESS = "refine.grad_hess";
inline constexpr std::string_view REFINE_AGGREGATE = "refine.aggregate";
inline constexpr std::string_view REFINE_BACKTRACK_EVAL = "refine.backtrack_eval";
inline constexpr std::string_view REFINE_MEMBERS = "refine.members";
inline constexpr std::string_view GROW_HIST_BUILD = "grow.hist_build";
inline constexpr std::string_view GROW_SPLIT_FIND = "grow.split_find";

// Memory labels of the outer bag.
inline constexpr std::string_view MEM_FIT_START = "fit start";
inline constexpr std::string_view MEM_AFTER_BAG_LOOP = "after bag_loop";
inline constexpr std::string_view MEM_AFTER_CELL_REFIT = "after cell_refit";

// Whole seconds plus nanoseconds below 10^9.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // Adds with carry; saturates rather than wrapping.
  Duration& operator+=(const Duration& o);
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  bool operator==(const Duration&) const = default;
};

Duration duration_from(std::chrono::steady_clock::duration d);

// Seconds elapsed since `start`, as the profile lines print them.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return duration_from(std::chrono::steady_clock::now() - start).as_secs_f64();
}

// printf-style text of a profile line: the lines round their numbers as C's printf does.
template <class... Args>
std::string printf_str(const char* fmt, Args... args) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One write per text, so that lines of bags profiled on different threads never interleave mid-line.
// Never fails a fit.
void write_stderr(const std::string& text) noexcept;

struct ProfileEntry {
  std::string label;
  Duration duration;
  bool operator==(const ProfileEntry&) const = default;
};

namespace detail {
// -1: not yet looked; 0: off; 1: on. Decided once per thread.
inline thread_local signed char t_enabled = -1;
bool read_switch_from_environment() noexcept;
}  // namespace detail

// True iff the process environment held KELVARION_PROFILE (any value, even empty) when this thread first
// asked; kept for the thread's lifetime. After the first call it costs one thread-local read.
inline bool profile_enabled() noexcept {
  if (detail::t_enabled < 0) detail::t_enabled = detail::read_switch_from_environment() ? 1 : 0;
  return detail::t_enabled != 0;
}

// Adds `d` to the calling thread's entry with the same label text, or appends (label, d) after the others.
// Never throws: an entry that cannot be stored is dropped.
void prof_accumulate(std::string_view label, Duration d) noexcept;

// Empties the calling thread's profile, whether or not profiling is on.
void reset() noexcept;

// A copy of the calling thread's profile, in order of first use.
std::vector<ProfileEntry> snapshot();

// Prints the calling thread's profile to standard error when profiling is on; the profile is kept.
void report() noexcept;

// Prints one "[mem] " line to standard error when profiling is on and "/proc/self/status" gives both sizes.
void mem(std::string_view label) noexcept;

// The report text for a profile (banner, then entries by duration descending, ties in first-use order).
std::string format_report(const std::vector<ProfileEntry>& profile);

// The memory line for a status text, or nothing when its resident or peak size is missing.
std::optional<std::string> format_mem_line(std::string_view label, std::string_view status_text);

// The memory line read from a status file; nothing when the file cannot be read.
std::optional<std::string> mem_line_from_file(std::string_view label, const std::string& path);

// Times a stretch of code under `label` on the calling thread, from construction to destruction (also when
// the stretch ends by an exception). Costs one thread-local read when profiling is off.
class ScopedTimer {
 public:
  explicit ScopedTimer(std::string_view label) noexcept : label_(label), on_(profile_enabled()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~ScopedTimer() {
    if (on_) prof_accumulate(label_, duration_from(std::chrono::steady_clock::now() - start_));
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string_view label_;
  bool on_;
  std::chrono::steady_clock::time_point start_{};
};

// Runs f and returns its result unchanged; when profiling is on, its wall time is added under `label`,
// whether f returns or throws.
template <class F>
decltype(auto) timed(std::string_view label, F&& f) {
  ScopedTimer timer(label);
  return std::forward<F>(f)();
}

}  // namespace kelvarion::engine::boost::prof
