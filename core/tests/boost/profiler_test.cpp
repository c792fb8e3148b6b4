// The fit profiler: the switch, per-thread records, the report and memory line texts, and that it never
// changes what a timed operation returns or throws.
#include "engine/boost/profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace prof = kelvarion::engine::boost::prof;
using prof::Duration;
using prof::ProfileEntry;

namespace {

// Sets or clears KELVARION_PROFILE for the lifetime of the guard, restoring the caller's value afterwards.
// Only threads that first ask after the change see it.
class EnvGuard {
 public:
  // Saves the current value before changing it, so the destructor can put it back.
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv("KELVARION_PROFILE")) old_ = old;
    if (value) {
      setenv("KELVARION_PROFILE", value, 1);
    } else {
      unsetenv("KELVARION_PROFILE");
    }
  }
  // Restores the saved value, or unsets the variable if it was unset before.
  ~EnvGuard() {
    if (old_) {
      setenv("KELVARION_PROFILE", old_->c_str(), 1);
    } else {
      unsetenv("KELVARION_PROFILE");
    }
  }

 private:
  // nullopt means the variable was unset, which differs from being set to the empty string, since
  // an empty value still turns profiling on.
  std::optional<std::string> old_;
};

// Runs f on a fresh thread, whose profile switch is decided anew, and returns what it wrote to stderr.
template <class F>
std::string on_fresh_thread(F f) {
  // Capture starts before the thread and ends after join, so everything the thread writes lands in
  // the returned text.
  testing::internal::CaptureStderr();
  std::thread t(f);
  t.join();
  return testing::internal::GetCapturedStderr();
}

// Builds a Duration from whole seconds and nanoseconds.
Duration d(std::uint64_t secs, std::uint32_t nanos) { return Duration{secs, nanos}; }

// First-use order: grad_hess, grow.hist_build, grow_tree, update_raw, long label, refine.init_dev.
std::vector<ProfileEntry> sample_profile() {
  return {
      {"grad_hess", d(1, 500'000'000)},
      {"grow.hist_build", d(0, 750'000'000)},
      {"grow_tree", d(1, 500'000'000)},
      {"update_raw", d(0, 250'000'000)},
      {"a_top_level_label_over_24_chars", d(0, 0)},
      {"refine.init_dev", d(2, 0)},
  };
}

// Top-level total 1.5 + 1.5 + 0.25 + 0 = 3.25 s; shares 150/3.25 = 46.15..., 25/3.25 = 7.69....
// Sorted by duration descending; grad_hess and grow_tree tie and keep their first-use order.
const char* const SAMPLE_REPORT =
    "[kelvarion fit profile] top-level phases 3.25s (nested '.' spans are subsets):\n"
    "  refine.init_dev             2.000s  \n"
    "  grad_hess                   1.500s   46.2%\n"
    "  grow_tree                   1.500s   46.2%\n"
    "  grow.hist_build             0.750s  \n"
    "  update_raw                  0.250s    7.7%\n"
    "  a_top_level_label_over_24_chars    0.000s    0.0%\n";

}  // namespace

TEST(Profiler, DurationAddsWithCarryAndSaturates) {
  struct Case {
    Duration a, b, sum;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Nanoseconds carry into seconds at 1e9, so 0.6 s + 0.6 s gives 1 s 200000000 ns; once seconds
  // would overflow, the sum sticks at max seconds and 999999999 ns.
  const Case cases[] = {
      {d(0, 0), d(0, 0), d(0, 0)},
      {d(1, 400'000'000), d(2, 500'000'000), d(3, 900'000'000)},
      {d(0, 600'000'000), d(0, 600'000'000), d(1, 200'000'000)},
      {d(0, 999'999'999), d(0, 1), d(1, 0)},
      {d(max, 0), d(0, 999'999'999), d(max, 999'999'999)},
      {d(max, 500'000'000), d(0, 500'000'000), d(max, 999'999'999)},
      {d(max - 1, 0), d(5, 0), d(max, 999'999'999)},
  };
  for (const Case& c : cases) {
    Duration x = c.a;
    x += c.b;
    EXPECT_EQ(x, c.sum) << c.a.secs << "." << c.a.nanos << " + " << c.b.secs << "." << c.b.nanos;
  }
  // duration_from splits a nanosecond count into seconds and nanoseconds, so 3000000007 ns gives 3
  // s 7 ns; a negative count becomes zero.
  EXPECT_EQ(prof::duration_from(std::chrono::nanoseconds(3'000'000'007)), d(3, 7));
  EXPECT_EQ(prof::duration_from(std::chrono::nanoseconds(-5)), d(0, 0));
}

TEST(Profiler, ReportGolden) { EXPECT_EQ(prof::format_report(sample_profile()), SAMPLE_REPORT); }

TEST(Profiler, ReportEdgeCases) {
  struct Case {
    const char* name;
    std::vector<ProfileEntry> profile;
    std::string expected;
  };
  // The header for a zero total, shared by the first three cases.
  const std::string header0 = "[kelvarion fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n";
  // Labels containing '.' are listed by duration but add nothing to the total and get no share: in
  // the fourth case 5 s of refine.aggregate leaves the total at 0.5 s, so leaf_refine shows 100%.
  const Case cases[] = {
      {"empty profile prints the header alone", {}, header0},
      {"a zero total divides by 1e-9, not by zero",
       {{"grad_hess", d(0, 0)}, {"grow_tree", d(0, 0)}},
       header0 + "  grad_hess                   0.000s    0.0%\n"
                 "  grow_tree                   0.000s    0.0%\n"},
      // 1 ns over a floor of 1e-9 s is 100%.
      {"a total below the floor", {{"update_raw", d(0, 1)}}, header0 + "  update_raw                  0.000s  100.0%\n"},
      {"nested spans never count nor carry a share",
       {{"refine.aggregate", d(5, 0)}, {"leaf_refine", d(0, 500'000'000)}},
       "[kelvarion fit profile] top-level phases 0.50s (nested '.' spans are subsets):\n"
       "  refine.aggregate            5.000s  \n"
       "  leaf_refine                 0.500s  100.0%\n"},
      // Equal seconds are ordered by nanoseconds; equal durations keep first-use order.
      {"order by seconds then nanoseconds",
       {{"b", d(1, 0)}, {"a", d(0, 900'000'000)}, {"c", d(1, 1)}, {"d", d(1, 0)}},
       // Total 3.9 s: 100/3.9 = 25.64..., 90/3.9 = 23.07....
       "[kelvarion fit profile] top-level phases 3.90s (nested '.' spans are subsets):\n"
       "  c                           1.000s   25.6%\n"
       "  b                           1.000s   25.6%\n"
       "  d                           1.000s   25.6%\n"
       "  a                           0.900s   23.1%\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(prof::format_report(c.profile), c.expected) << c.name;
}

TEST(Profiler, SwitchIsOffWhenUnsetAndThenSilent) {
  // With the variable unset, a fresh thread must see profiling off.
  EnvGuard env(nullptr);
  bool enabled = true;
  std::vector<ProfileEntry> recorded;
  int value = 0;
  const std::string err = on_fresh_thread([&] {
    enabled = prof::profile_enabled();
    // timed still runs the callable and returns its value when profiling is off.
    value = prof::timed(prof::GRAD_HESS, [] { return 42; });
    { prof::ScopedTimer t(prof::GROW_HIST_BUILD); }
    recorded = prof::snapshot();
    prof::report();
    prof::mem(prof::MEM_FIT_START);
  });
  EXPECT_FALSE(enabled);
  EXPECT_EQ(value, 42);
  // Nothing is recorded, and report and mem print nothing.
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(err, "");
}

TEST(Profiler, EmptyValueTurnsProfilingOnAndReportGoesToStderr) {
  EnvGuard env("");
  bool enabled = false;
  const std::string err = on_fresh_thread([&] {
    enabled = prof::profile_enabled();
    // Feeds the sample entries directly; report then prints the same text format_report gives for
    // them.
    for (const ProfileEntry& e : sample_profile()) prof::prof_accumulate(e.label, e.duration);
    prof::report();
    prof::report();  // printing does not empty the profile
  });
  EXPECT_TRUE(enabled);
  EXPECT_EQ(err, std::string(SAMPLE_REPORT) + SAMPLE_REPORT);
}

TEST(Profiler, ThreadKeepsTheSwitchItFirstSaw) {
  // Held in an optional so the variable can be restored partway through the test.
  std::optional<EnvGuard> env(std::in_place, "1");
  std::vector<bool> seen;
  std::thread t([&] {
    seen.push_back(prof::profile_enabled());
    // The main thread clears the variable only after this first look.
  });
  t.join();
  // Restores the caller's value after the first thread has looked.
  env.reset();
  {
    EnvGuard cleared(nullptr);
    bool later_on_new_thread = true;
    // A thread started after the variable is cleared decides anew and sees profiling off.
    std::thread u([&] { later_on_new_thread = prof::profile_enabled(); });
    u.join();
    EXPECT_FALSE(later_on_new_thread);
  }
  // One thread across the change: it looks once while set, then the variable goes away.
  EnvGuard on("yes");
  bool first = false;
  bool second = false;
  std::thread v([&] {
    first = prof::profile_enabled();
    // Clearing the variable within the same thread after its first look leaves that thread's
    // switch on.
    unsetenv("KELVARION_PROFILE");
    second = prof::profile_enabled();
  });
  v.join();
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

TEST(Profiler, TimedRecordsPerLabelInFirstUseOrderAndKeepsResults) {
  EnvGuard env("1");
  std::vector<ProfileEntry> before_reset;
  std::vector<ProfileEntry> after_reset;
  std::vector<ProfileEntry> other_thread;
  std::string what;
  int sum = 0;
  on_fresh_thread([&] {
    // Results 1, 10 and 100 come back unchanged and add up to 111.
    sum += prof::timed(prof::GRAD_HESS, [] { return 1; });
    sum += prof::timed(prof::GROW_TREE, [] { return 10; });
    sum += prof::timed(prof::GRAD_HESS, [] { return 100; });
    try {
      // The callable throws; the exception reaches the caller with its message intact and the
      // phase is still recorded.
      prof::timed(prof::LEAF_REFINE, []() -> int { throw std::runtime_error("refine failed"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    {
      // ScopedTimer records its label when the scope closes.
      prof::ScopedTimer t(prof::GROW_SPLIT_FIND);
    }
    // Returns a reference to sum, so adding 1000 through it brings sum to 1111.
    int& ref = prof::timed(prof::UPDATE_RAW, [&]() -> int& { return sum; });
    ref += 1000;
    before_reset = prof::snapshot();
    // Records are per thread: another thread's snapshot is empty.
    std::thread([&] { other_thread = prof::snapshot(); }).join();
    // reset clears this thread's records.
    prof::reset();
    after_reset = prof::snapshot();
  });
  EXPECT_EQ(sum, 1111);  // a reference result comes back as the same reference
  EXPECT_EQ(what, "refine failed");
  std::vector<std::string> labels;
  for (const auto& e : before_reset) labels.push_back(e.label);
  // The failing phase is still counted; a repeated label adds to its first entry.
  EXPECT_EQ(labels, (std::vector<std::string>{"grad_hess", "grow_tree", "leaf_refine", "grow.split_find", "update_raw"}));
  // Recorded durations keep nanoseconds below one second.
  for (const auto& e : before_reset) EXPECT_LT(e.duration.nanos, 1'000'000'000u) << e.label;
  EXPECT_TRUE(other_thread.empty());
  EXPECT_TRUE(after_reset.empty());
}

TEST(Profiler, AccumulateMatchesLabelText) {
  EnvGuard env("1");
  std::vector<ProfileEntry> got;
  on_fresh_thread([&] {
    // Same text from different storage is one entry; a prefix is another.
    std::string dynamic = "grow_tree";
    // Equal label text adds to the first entry, 0.7 s + 1.6 s = 2.3 s; "grow" only shares a prefix
    // and gets its own entry.
    prof::prof_accumulate(prof::GROW_TREE, d(0, 700'000'000));
    prof::prof_accumulate(dynamic, d(1, 600'000'000));
    prof::prof_accumulate("grow", d(0, 5));
    got = prof::snapshot();
  });
  EXPECT_EQ(got, (std::vector<ProfileEntry>{{"grow_tree", d(2, 300'000'000)}, {"grow", d(0, 5)}}));
}

TEST(Profiler, MemLineFromStatusText) {
  struct Case {
    const char* name;
    std::string label;
    std::string status;
    std::optional<std::string> expected;
  };
  // Values are kB divided by 1024 and rounded, with or without the kB unit: 204800 kB is 200 MB
  // and 102400 kB is 100 MB. Labels are padded to 22 characters, and a longer one is kept whole.
  const Case cases[] = {
      {"both sizes, CR LF endings and tabs", "fit start",
       "Name:\tpython3\r\nVmHWM:\t  204800 kB\r\nVmRSS:\t  102400 kB\r\n",
       "[mem] fit start              rss    100 MB   peak    200 MB\n"},
      // 1600 kB = 1.5625 MB rounds to 2; 1000 kB = 0.98 MB rounds to 1.
      {"megabytes without decimals", "after bag_loop", "VmRSS: 1000 kB\nVmHWM: 1600 kB",
       "[mem] after bag_loop         rss      1 MB   peak      2 MB\n"},
      {"a later line replaces an earlier one", "after cell_refit", "VmRSS: 1024\nVmHWM: 4096\nVmRSS: 3072\n",
       "[mem] after cell_refit       rss      3 MB   peak      4 MB\n"},
      {"a long label is not cut", "a label longer than twenty-two", "VmRSS: 0\nVmHWM: 10240000\n",
       "[mem] a label longer than twenty-two rss      0 MB   peak  10000 MB\n"},
      {"peak missing", "fit start", "VmRSS:\t1024 kB\n", std::nullopt},
      {"resident missing", "fit start", "VmHWM:\t1024 kB\nVmRSSX: 5\n", std::nullopt},
      {"value not a number", "fit start", "VmRSS: 12a kB\nVmHWM: 1024 kB\n", std::nullopt},
      {"value absent", "fit start", "VmRSS:\nVmHWM: 1024 kB\n", std::nullopt},
      {"a later unreadable line makes the value missing", "fit start", "VmRSS: 1024\nVmHWM: 1024\nVmHWM: x\n",
       std::nullopt},
      {"key must be the first token", "fit start", "x VmRSS: 1024\nVmHWM: 1024\n", std::nullopt},
      {"empty text", "fit start", "", std::nullopt},
  };
  // format_mem_line returns nullopt when either value is missing or unreadable.
  for (const Case& c : cases) EXPECT_EQ(prof::format_mem_line(c.label, c.status), c.expected) << c.name;
}

TEST(Profiler, MemLineFromFile) {
  // The directory name carries the process id, so separate test processes use separate
  // directories.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kelvarion_prof_" + std::to_string(static_cast<unsigned long>(::getpid())));
  std::filesystem::create_directories(dir);
  const auto path = dir / "status";
  {
    std::ofstream out(path);
    // Tab-aligned values in kB: 2048 kB resident and 3072 kB peak give 2 and 3 MB.
    out << "VmHWM:\t   3072 kB\nVmRSS:\t   2048 kB\n";
  }
  EXPECT_EQ(prof::mem_line_from_file("fit start", path.string()),
            "[mem] fit start              rss      2 MB   peak      3 MB\n");
  // A file that cannot be opened gives nullopt rather than an error.
  EXPECT_EQ(prof::mem_line_from_file("fit start", (dir / "absent").string()), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(Profiler, MemWritesOneLineWhenOnAndStatusExists) {
  EnvGuard env("1");
  const std::string err = on_fresh_thread([] { prof::mem(prof::MEM_AFTER_BAG_LOOP); });
  // mem reads /proc/self/status; where that file is absent it writes nothing, even with profiling
  // on.
  if (std::filesystem::exists("/proc/self/status")) {
    EXPECT_TRUE(std::regex_match(err, std::regex("\\[mem\\] after bag_loop {9}rss +[0-9]+ MB   peak +[0-9]+ MB\n")))
        << err;
  } else {
    EXPECT_EQ(err, "");
  }
}
