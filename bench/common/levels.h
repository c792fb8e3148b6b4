// Measuring at several processor levels in one run: with `--levels avx512,avx2,baseline` a benchmark runs
// itself again once per level under KELVARION_CPU (which caps every kernel dispatch), each run printing only
// its table rows, and prints them in one table with a row per measured case and level. The digests at the
// end of the rows must agree across levels, since every kernel form gives the same bits.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarion::bench {

// The flag a re-run child gets: print the table rows only, one per line.
inline constexpr const char* ROWS_ONLY_FLAG = "--rows-only";

// Removes `flag` and, when `with_value`, the argument after it from argv; returns that value ("1" for a
// flag without one) or "" when absent.
inline std::string take_arg(int& argc, char** argv, const char* flag, bool with_value) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) != 0) continue;
    const int width = with_value && i + 1 < argc ? 2 : 1;
    std::string value = width == 2 ? argv[i + 1] : "1";
    for (int j = i; j + width < argc; ++j) argv[j] = argv[j + width];
    argc -= width;
    argv[argc] = nullptr;
    return value;
  }
  return "";
}

inline std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : s + ",") {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// What a run at one level printed, and whether its own checks passed (exit status 0; 1 is a failed check).
struct LevelRun {
  std::vector<std::string> lines;
  bool checks_pass = true;
};

// Runs this program again with its arguments (argv[0] first) and ROWS_ONLY_FLAG under KELVARION_CPU=level;
// fails with the run's standard error shown when it ends otherwise than with status 0 or 1.
inline LevelRun run_at_level(const std::string& level, int argc, char** argv) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::FILE* err = std::tmpfile();
  if (err == nullptr) throw std::runtime_error("tmpfile failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("KELVARION_CPU", level.c_str(), 1);
    std::vector<char*> child(argv, argv + argc);
    child.push_back(const_cast<char*>(ROWS_ONLY_FLAG));
    child.push_back(nullptr);
    execv("/proc/self/exe", child.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::rewind(err);
    std::string msg;
    for (int c; (c = std::fgetc(err)) != EOF;) msg += static_cast<char>(c);
    std::fclose(err);
    throw std::runtime_error("the run at level " + level + " failed:\n" + msg.substr(msg.size() > 2000 ? msg.size() - 2000 : 0));
  }
  std::fclose(err);
  LevelRun run;
  run.checks_pass = WEXITSTATUS(status) == 0;
  std::string cur;
  for (const char c : text) {
    if (c == '\n') {
      if (!cur.empty()) run.lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) run.lines.push_back(cur);
  return run;
}

// The last blank-separated word of a row: its digest.
inline std::string last_word(const std::string& line) {
  const std::size_t end = line.find_last_not_of(' ');
  if (end == std::string::npos) return "";
  const std::size_t start = line.find_last_of(' ', end);
  return line.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Runs every level and prints `header` (with a level column after the first `key_width` characters), then
// each row of the children, grouped by its first `key_width` characters in the children's order, one line
// per level. A row whose last word is not a digest (`has_digest` false for its key) is not compared.
// Returns whether the digests agree across levels and every run's own checks passed.
template <class HasDigest>
bool print_levels(const std::vector<std::string>& levels, int argc, char** argv, const std::string& header,
                  std::size_t key_width, HasDigest has_digest) {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> rows;  // key -> (level, rest)
  bool checks_pass = true;
  for (const std::string& level : levels) {
    const LevelRun run = run_at_level(level, argc, argv);
    checks_pass = checks_pass && run.checks_pass;
    for (const std::string& line : run.lines) {
      const std::string key = line.substr(0, std::min(key_width, line.size()));
      if (rows.find(key) == rows.end()) keys.push_back(key);
      rows[key].emplace_back(level, line.size() > key_width ? line.substr(key_width) : std::string());
    }
  }
  std::printf("%s %-9s%s\n", header.substr(0, key_width).c_str(), "level",
              header.size() > key_width ? header.substr(key_width).c_str() : "");
  bool agree = true;
  for (const std::string& key : keys) {
    const auto& at = rows[key];
    for (const auto& [level, rest] : at) {
      std::printf("%s %-9s%s\n", key.c_str(), level.c_str(), rest.c_str());
      if (has_digest(key) && last_word(rest) != last_word(at.front().second)) agree = false;
    }
  }
  std::printf("\ndigests equal across levels %s: %s\n", [&] {
    std::string s;
    for (const auto& l : levels) s += (s.empty() ? "" : ",") + l;
    return s;
  }().c_str(), agree ? "yes" : "NO");
  if (!checks_pass) std::printf("a run's own checks failed (run it alone at that level)\n");
  return agree && checks_pass;
}

}  // namespace kelvarion::bench
