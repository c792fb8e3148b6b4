/*
 * Keeps each thread's phase timings in a thread-local list of labelled durations, fed by timers
 * and formatted into a report sorted by duration. It also reads the process status text to print
 * resident and peak memory lines. Durations are held as whole seconds plus nanoseconds, and their
 * addition saturates, so long totals never wrap. Every printing path checks the per-thread switch
 * first and swallows exceptions, so profiling output can never fail the caller.
 */
#include "engine/boost/profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace kelvarion::engine::boost::prof {

namespace {

constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

// One list per thread, so timers on pool threads never contend; entries keep their first-use
// order.
thread_local std::vector<ProfileEntry> t_profile;

// Left-aligned in `width` characters; a longer text is kept whole.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

bool is_nested(std::string_view label) { return label.find('.') != std::string_view::npos; }

// A whole decimal number of kilobytes ("+" allowed, as an unsigned parse accepts it); nothing otherwise.
std::optional<std::uint64_t> parse_kb(std::string_view token) {
  // The sign is stripped before the empty check, so a lone "+" reads as nothing.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : token) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // A value past 2^64 - 1 gives nothing instead of wrapping.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The first two blank-separated tokens of a line.
std::pair<std::string_view, std::string_view> first_two_tokens(std::string_view line) {
  // Missing tokens stay empty views; for example the line "VmRSS:" gives ("VmRSS:", ""), which
  // parse_kb then refuses.
  std::string_view toks[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 2 && i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Only non-empty runs count, so leading, trailing and repeated blanks are skipped.
    if (i > start) toks[found++] = line.substr(start, i - start);
  }
  return {toks[0], toks[1]};
}

}  // namespace

Duration& Duration::operator+=(const Duration& o) {
  std::uint64_t s = 0;
  bool overflow = __builtin_add_overflow(secs, o.secs, &s);
  std::uint32_t n = nanos + o.nanos;  // both below 10^9: no wrap in 32 bits
  // Example: {1, 600000000} + {2, 500000000} gives n = 1100000000, which carries to {4,
  // 100000000}.
  if (n >= NANOS_PER_SEC) {
    n -= NANOS_PER_SEC;
    overflow = overflow || __builtin_add_overflow(s, std::uint64_t{1}, &s);
  }
  // On overflow the sum pins at the largest duration that can be held.
  if (overflow) {
    secs = std::numeric_limits<std::uint64_t>::max();
    nanos = NANOS_PER_SEC - 1;
  } else {
    secs = s;
    nanos = n;
  }
  return *this;
}

Duration duration_from(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A zero or negative count gives the zero duration, since it cannot be held unsigned.
  if (ns <= 0) return {};
  const auto total = static_cast<std::uint64_t>(ns);
  // Example: 2500000123 ns becomes {2, 500000123}.
  return {total / NANOS_PER_SEC, static_cast<std::uint32_t>(total % NANOS_PER_SEC)};
}

namespace detail {
bool read_switch_from_environment() noexcept { return std::getenv("KELVARION_PROFILE") != nullptr; }
}  // namespace detail

void prof_accumulate(std::string_view label, Duration d) noexcept {
  // Found by linear search on the label text.
  for (ProfileEntry& e : t_profile) {
    if (e.label == label) {
      e.duration += d;
      return;
    }
  }
  try {
    // The entry owns a copy of the label, so the caller's view need not outlive it.
    t_profile.push_back({std::string(label), d});
  } catch (...) {
    // The profiler must never fail a fit: an entry that cannot be stored is lost.
  }
}

void reset() noexcept { t_profile.clear(); }

std::vector<ProfileEntry> snapshot() { return t_profile; }

std::string format_report(const std::vector<ProfileEntry>& profile) {
  // Only top-level labels are summed, so nested spans, already inside their parents, are not
  // counted twice.
  double total = 0.0;
  for (const ProfileEntry& e : profile) {
    if (!is_nested(e.label)) total += e.duration.as_secs_f64();
  }
  std::string out = printf_str("[kelvarion fit profile] top-level phases %.2fs (nested '.' spans are subsets):\n", total);

  std::vector<const ProfileEntry*> order;
  order.reserve(profile.size());
  for (const ProfileEntry& e : profile) order.push_back(&e);
  // A stable sort keeps first-use order among equal durations; seconds are compared first, then
  // nanoseconds.
  std::stable_sort(order.begin(), order.end(), [](const ProfileEntry* a, const ProfileEntry* b) {
    if (a->duration.secs != b->duration.secs) return a->duration.secs > b->duration.secs;
    return a->duration.nanos > b->duration.nanos;
  });

  for (const ProfileEntry* e : order) {
    const double secs = e->duration.as_secs_f64();
    out.append("  ");
    append_padded(out, e->label, 24);
    out.append(printf_str(" %8.3fs  ", secs));
    // Nested entries get no percentage, and the 1e-9 floor avoids dividing by zero when every
    // phase took no time; for example a 2 s total and a 0.5 s entry print " 25.0%".
    if (!is_nested(e->label)) out.append(printf_str("%5.1f%%", secs * 100.0 / std::max(total, 1e-9)));
    out.push_back('\n');
  }
  return out;
}

void report() noexcept {
  if (!profile_enabled()) return;
  try {
    write_stderr(format_report(t_profile));
  } catch (...) {
    // Profile output is best effort.
  }
}

std::optional<std::string> format_mem_line(std::string_view label, std::string_view status_text) {
  std::optional<std::uint64_t> rss;
  std::optional<std::uint64_t> hwm;
  while (!status_text.empty()) {
    const std::size_t nl = status_text.find('\n');
    std::string_view line = status_text.substr(0, nl);
    // A last line without a trailing newline is still read.
    status_text = nl == std::string_view::npos ? std::string_view{} : status_text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto [key, value] = first_two_tokens(line);
    // A later line with the same key replaces an earlier one, also with a value that does not read.
    if (key == "VmRSS:") rss = parse_kb(value);
    if (key == "VmHWM:") hwm = parse_kb(value);
  }
  if (!rss || !hwm) return std::nullopt;
  // Status sizes are in kilobytes; for example 2048000 kB prints as 2000 MB.
  constexpr double PER_KB = 1.0 / 1024.0;
  std::string out = "[mem] ";
  append_padded(out, label, 22);
  out.append(printf_str(" rss %6.0f MB   peak %6.0f MB\n", static_cast<double>(*rss) * PER_KB,
                        static_cast<double>(*hwm) * PER_KB));
  return out;
}

std::optional<std::string> mem_line_from_file(std::string_view label, const std::string& path) {
  // A file that cannot be opened, or a read that goes bad, gives nothing; a file lacking either
  // field gives nothing through format_mem_line.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return format_mem_line(label, buf.str());
}

void mem(std::string_view label) noexcept {
  if (!profile_enabled()) return;
  try {
    if (auto line = mem_line_from_file(label, "/proc/self/status")) write_stderr(*line);
  } catch (...) {
    // Memory lines are best effort.
  }
}

void write_stderr(const std::string& text) noexcept {
  if (text.empty()) return;
  // The flush pushes each line out right away instead of leaving it in the buffer.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelvarion::engine::boost::prof
