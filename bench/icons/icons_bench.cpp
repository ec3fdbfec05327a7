// Client icon lookups for executables of this machine: the first request of
// each (desktop entry search, theme lookup, drawing, PNG encoding) and repeated
// requests answered from the cache. Not a test; run by hand:
//   build/bench/icons/vorlind_bench_client_icons [executables] [cached rounds]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Accepts only a regular file with an execute bit for owner, group or others (mask 0111); stat
// follows symlinks, so a link counts by what it points to.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Distinct executables (by the file they resolve to): programs that have a
// desktop entry first, then the rest of /usr/bin and /usr/sbin in name order.
std::vector<std::string> pick_executables(std::size_t count) {
  // Capped at `count`; the named programs below are taken without checking it, so the list can run
  // past `count` and is trimmed at the end.
  std::vector<std::string> picked;
  std::set<fs::path> seen;
  // Dedupes by the resolved file, so a link such as one name pointing at another program counts
  // once, but keeps the path as given. A path that cannot be resolved (for example a dangling
  // link) is skipped.
  auto take = [&](const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error || !is_executable_file(real) || !seen.insert(real).second) return;
    picked.push_back(path.string());
  };
  for (const char* name : {"chromium", "vim", "python3", "openbox", "ssh", "xdotool"}) take(fs::path("/usr/bin") / name);
  for (const char* folder : {"/usr/bin", "/usr/sbin"}) {
    std::vector<fs::path> entries;
    std::error_code error;
    // With the error_code overload a folder that cannot be opened leaves the loop empty instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
    // Sorting gives name order, since directory order is unspecified.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      // The count is checked before each take because take may skip an entry, so the loop keeps
      // going until `count` distinct files are found.
      if (picked.size() >= count) break;
      take(entry);
    }
  }
  if (picked.size() > count) picked.resize(count);
  return picked;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The values are taken by copy and sorted here, so the caller's order is unchanged. The index
// p·size is clamped to the last element: with 10 values, p=0.9 gives index 9 and p=0.5 gives index
// 5.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0. The named programs are still picked, then trimmed to 0, so
  // the usage line is printed.
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto executables = pick_executables(count);
  if (executables.empty() || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [executables] [cached rounds]\n", argv[0]);
    return 2;
  }
  const vorlind::shell::CommandContext context;

  std::vector<double> first;
  std::size_t with_icon = 0;
  // Each first lookup is timed on its own. Only an ok answer holding a string counts as having an
  // icon.
  for (const auto& path : executables) {
    auto start = Clock::now();
    auto answer = vorlind::shell::get_client_icon(context, path, "client");
    first.push_back(micros(Clock::now() - start));
    if (answer.ok() && answer->is_string()) ++with_icon;
  }

  // The cached rounds are timed as a whole. Any failed answer ends the run with exit code 1.
  auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& path : executables) {
      auto answer = vorlind::shell::get_client_icon(context, path, "client");
      if (!answer.ok()) return 1;
    }
  }
  // For example, 1000 rounds over 50 executables gives 50,000 lookups, and the total is divided by
  // that number.
  double cached_each = micros(Clock::now() - start) / (static_cast<double>(rounds) * executables.size());

  double total = 0;
  for (double value : first) total += value;
  std::printf("executables: %zu (%zu with an icon)\n", executables.size(), with_icon);
  std::printf("first lookup: total %.1f ms, mean %.0f us, median %.0f us, p90 %.0f us, max %.0f us\n", total / 1000,
              total / static_cast<double>(first.size()), percentile(first, 0.5), percentile(first, 0.9),
              *std::max_element(first.begin(), first.end()));
  std::printf("cached lookup: %.2f us each (%d rounds over all executables)\n", cached_each, rounds);
  return 0;
}
