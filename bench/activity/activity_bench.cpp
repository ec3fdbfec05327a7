// get_activity over three full generations (5 MiB each) of the activity log,
// with the page's limit of 200 and with 1,024. Two layouts:
//   spread: the 1,024 entries the page sees are spread over all three files
//           among "list" entries (every file is read, validated and parsed)
//   dense:  every line is a sign entry (the live file alone answers)
// Prints the median and the fastest of the runs in milliseconds.
// Then the process's resident memory after eight threads read at once, again
// and again (each reader's buffers stay in its thread's malloc arena), and
// the recorder's side: how long recording one entry takes (what every
// agent request waits for before its reply) while another thread reads the
// spread log with get_activity(200) again and again, as an open Activity
// view does, and without that reader.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_entry.h"
#include "shell/activity_files.h"
#include "shell/commands.h"
#include "shell/shell_hooks.h"
#include "shell/startup.h"
#include "tests/support/soft_key_store.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vorlind;
using namespace vorlind::shell;

class NoApp final : public ShellApp {
 public:
  void emit(std::string_view, const Json&) const override {}
  bool run_on_main(std::function<void()>) const override { return false; }
  bool show_main_window() const override { return false; }
  bool focus_main_window() const override { return false; }
  void spawn_task(std::function<void()>) const override {}
  bool exit(int) const override { return false; }
  std::optional<std::filesystem::path> pick_folder(std::string, std::optional<std::filesystem::path>) const override {
    return std::nullopt;
  }
};

std::string line_for(std::uint64_t n, bool sign) {
  ActivityEntry entry;
  entry.ts = UtcTimestamp{1'780'000'000 + static_cast<std::int64_t>(n), static_cast<std::uint32_t>(n * 7919 % 1'000'000'000)};
  entry.kind = sign ? "sign" : "list";
  entry.key_id = "vorlind-0123456789abcdef0123456789abcdef";
  entry.key_name = "work laptop";
  entry.client = "git";
  entry.client_path = "/usr/lib/git-core/git-remote-https";
  entry.client_pid = static_cast<std::uint32_t>(1000 + n % 30000);
  entry.client_executable = "/usr/bin/ssh";
  entry.result = sign ? "ok" : "ok";
  return serialize_activity_entry(entry) + "\n";
}

// Fills one generation up to the rotation size; every `sign_every`-th line is
// a sign entry.
void fill(const std::filesystem::path& file, std::uint64_t& n, std::uint64_t sign_every) {
  std::string content;
  for (;;) {
    std::string line = line_for(n, n % sign_every == 0);
    if (content.size() + line.size() > kLogRotationBytes) break;
    content += line;
    ++n;
  }
  std::ofstream(file, std::ios::binary) << content;
}

double run(const CommandContext& context, std::size_t limit, int rounds, std::size_t& count) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reply = get_activity(context, limit);
    auto end = std::chrono::steady_clock::now();
    count = reply.ok() ? reply.value().size() : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  get_activity(%zu): median %.2f ms, fastest %.2f ms (%d runs)\n", limit, ms[ms.size() / 2], ms.front(),
              rounds);
  return ms[ms.size() / 2];
}

// Records `count` list entries (as `ssh-add -l` makes: from one process, or
// each from a process of its own as a loop of it does) and prints the median,
// 99th percentile and largest time one took, in milliseconds.
void record_latency(const CommandContext& context, int count, bool with_reader, bool process_per_entry = false) {
  std::atomic<bool> reading{with_reader};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (reading.load()) {
      (void)get_activity(context, 200);
      ++reads;
    }
  });
  shell::ShellAgentHooks hooks{context.app, context.state};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    ActivityEvent event;
    event.kind = "list";
    event.client = "ssh-add";
    event.client_path = event.client_executable = "/usr/bin/ssh-add";
    if (process_per_entry) event.client_pid = static_cast<std::uint32_t>(100'000 + i);
    event.result = "ok";
    auto start = std::chrono::steady_clock::now();
    hooks.record_activity(std::move(event));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // requests arrive apart
  }
  reading = false;
  reader.join();
  std::sort(ms.begin(), ms.end());
  std::printf("  recording%s %s: median %.3f ms, p99 %.3f ms, max %.3f ms (%d entries, %d reads meanwhile)\n",
              process_per_entry ? ", a process per entry," : "", with_reader ? "while the log is read" : "alone",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100],
              ms.back(), count, reads.load());
}

// Records `count` unknown-key entries as fast as they come, from one
// process, from a process each (one program) or from a program each, and
// prints the mean time one took in microseconds and how much the log's three
// generations grew, held-back lines included (at most to their 15 MiB).
void record_flood(const CommandContext& context, int count) {
  // The three generations together (a rotation moves bytes, never adds any).
  auto held = [&] {
    const std::string live = context.state->activity_log->activity_path.string();
    long long bytes = 0;
    for (const std::string& file : {live, live + ".1", live + ".2"}) {
      std::error_code absent;
      const auto size = std::filesystem::file_size(file, absent);
      if (!absent) bytes += static_cast<long long>(size);
    }
    return bytes;
  };
  for (const char* source : {"one process", "a process each", "a program each"}) {
    const std::string_view from(source);
    const long long before = held();
    double us = 0;
    {
      shell::ShellAgentHooks hooks{context.app, context.state};
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        ActivityEvent event;
        event.kind = "sign";
        event.client = "flood";
        event.client_path = event.client_executable =
            from == "a program each" ? "/home/u/bin/flood-" + std::to_string(i) : "/home/u/bin/flood";
        event.client_pid = from == "one process" ? 200'000u : static_cast<std::uint32_t>(200'000 + i);
        event.result = "unknown-key";
        hooks.record_activity(std::move(event));
      }
      us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }  // held-back lines are written as the hooks end
    std::printf("  flood from %s: %.2f us an entry (%d entries), the log's three generations grew by %lld bytes\n",
                source, us / count, count, held() - before);
  }
}

}  // namespace

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void resident_after_parallel_reads(const CommandContext& context) {
  std::printf("  resident before: %ld KiB;", resident_kib());
  for (int round = 1; round <= 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) (void)get_activity(context, 200);
      });
    }
    for (auto& thread : threads) thread.join();
    std::printf(" after %d x 160 reads of 200 by 8 threads: %ld KiB;", round, resident_kib());
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  for (auto [layout, sign_every] : {std::pair{"spread", std::uint64_t{50}}, std::pair{"dense", std::uint64_t{1}}}) {
    testing::TempDir dir;
    auto live = dir.path() / "activity.jsonl";
    std::uint64_t n = 0;
    // Oldest first: generation 2, then 1, then the live file.
    fill(dir.path() / "activity.jsonl.2", n, sign_every);
    fill(dir.path() / "activity.jsonl.1", n, sign_every);
    fill(live, n, sign_every);
    // The shell as the program starts it, over this folder and a store with
    // no keys (the bench never signs).
    StartUpSeams seams;
    seams.key_store = std::make_shared<testing::SoftKeyStore>();
    seams.data_folder = dir.path();
    seams.socket_path = (dir.path() / "agent.sock").string();
    auto state = start_up(seams);
    if (!state) {
      std::fprintf(stderr, "%s\n", state.error().line().c_str());
      return 1;
    }
    CommandContext context{std::make_shared<NoApp>(), *state};
    std::size_t count = 0;
    std::printf("%s: %llu lines in three files of up to %llu bytes\n", layout, static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(kLogRotationBytes));
    for (std::size_t limit : {std::size_t{200}, std::size_t{1024}}) {
      run(context, limit, rounds, count);
      std::printf("    entries returned: %zu\n", count);
    }
    resident_after_parallel_reads(context);
    if (sign_every != 1) {
      record_latency(context, 500, false);
      record_latency(context, 500, true);
      record_latency(context, 500, false, true);
      record_latency(context, 500, true, true);
      record_flood(context, 100'000);
    }
  }
  return 0;
}
