// The real program as a user's machine runs it, against the agents it is
// measured by, in one run:
//   - list round trips over one connection, in three window states (shown on
//     the Keys view; shown on the Activity view over three full log
//     generations; hidden), against vorlind-harness serve (the agent core
//     alone), ssh-agent, and an echo server that answers every frame with a
//     canned reply (the floor of a round trip); each agent holds --keys
//     keys. Targets take turns within each round, so all see the same
//     machine. For each: the median and 90th percentile round trip and the
//     CPU time its whole process tree spent per request (the program's
//     includes the page's processes), counted through a pause after the
//     batch so work done after the reply is in, less what the target spends
//     idle over as long.
//   - throughput: 32 clients listing as fast as they can, the program
//     (window hidden) and ssh-agent taking turns in 10-second slices;
//   - a mix of 24 listing clients, malformed frames and stallers against the
//     program with the Activity view open, sampling the program's and its
//     page process's resident memory every 10 seconds. With
//     --sign-every-seconds N a real signature is made every N seconds during
//     the mix: the presence check approved by polkit, the key's PIN typed
//     into the window's prompt; the program's and the page's RSS and PSS are
//     sampled, and a summary gives the growth after minute 10.
//     --mix-only 1 runs the mix alone (no round trips, no throughput), and
//     --listing-clients sets how many clients list in it (default 24).
// With --same-core 1 every process of every target and the bench's own
// threads run on CPU 0, so a round trip also pays for whatever else the
// request made the target do.
// VORLIND_BENCH_HEAPTRACK, when set, names a file the program's heap profile
// is written to: the program runs under heaptrack (the program measured is
// heaptrack's child), and it is ended with SIGTERM so the profile is whole.
// VORLIND_BENCH_PROGRAM, when set, names a program binary to measure
// instead of the build's (e.g. a copy of an earlier build, for figures
// before and after a change).
// With --profile-seconds S the bench only sets the program up in one window
// state (--profile-view: 0 Keys, 1 Activity, 2 hidden), prints the program's
// process ids and lists from one client for S seconds, for a profiler to
// attach to (bench/program/profile.sh).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_entry.h"
#include "bench/program/agent_targets.h"
#include "bench/support/bench_support.h"
#include "shell/activity_files.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/agent_client.h"
#include "tests/support/polkit_session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlind;
using namespace vorlind::testing;
using Clock = std::chrono::steady_clock;

struct Options {
  int requests = 400;  // per target and round
  int rounds = 6;
  int same_core = 0;
  int throughput_seconds = 60;
  int mix_minutes = 10;
  int settle_ms = 1500;
  int keys = 1;
  int profile_seconds = 0;
  int profile_view = 0;
  int sign_every_seconds = 0;
  int mix_only = 0;
  int listing_clients = 24;
};

constexpr char kPin[] = "1234";

struct Target {
  std::string name;
  std::filesystem::path socket;
  pid_t pid;
};

struct Measured {
  std::vector<double> round_trips;  // microseconds
  double cpu_micros = 0;
  long requests = 0;

  double percentile(double p) const {
    if (round_trips.empty()) return 0;
    std::vector<double> sorted = round_trips;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  double median() const { return percentile(0.5); }
  double cpu_per_request() const { return requests ? cpu_micros / static_cast<double>(requests) : 0; }
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One batch of list round trips on a fresh connection. The CPU count runs
// from just before the batch to a pause after it, so it includes what the
// target does after replying, less what the target spends when nobody asks
// anything (measured over an equal pause just before and another just
// after, since a shown window spends a good deal on its own).
void measure_batch(const Target& target, int requests, std::chrono::milliseconds settle, Measured& into) {
  auto client = AgentTestClient::connect(target.socket.string());
  const ByteVector request = identities_request();
  if (!client.request(request)) {
    std::cerr << target.name << ": no answer\n";
    return;
  }
  std::this_thread::sleep_for(settle);
  const bench::CpuSample idle_start = bench::tree_cpu_sample(target.pid);
  std::this_thread::sleep_for(settle);
  const bench::CpuSample before = bench::tree_cpu_sample(target.pid);
  const auto batch_start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    auto reply = client.request(request);
    into.round_trips.push_back(micros_since(start));
    if (!reply || reply->empty() || (*reply)[0] != 12) {
      std::cerr << target.name << ": bad answer\n";
      return;
    }
  }
  const double batch_micros = micros_since(batch_start);
  std::this_thread::sleep_for(settle);
  const bench::CpuSample after = bench::tree_cpu_sample(target.pid);
  std::this_thread::sleep_for(settle);
  const bench::CpuSample idle_end = bench::tree_cpu_sample(target.pid);
  const double settle_micros = 1000.0 * static_cast<double>(settle.count());
  const double idle_rate =
      (bench::cpu_micros_between(idle_start, before) + bench::cpu_micros_between(after, idle_end)) /
      (2 * settle_micros);
  const double busy = bench::cpu_micros_between(before, after);
  into.cpu_micros += busy - idle_rate * (batch_micros + settle_micros);
  into.requests += requests;
}

void pin_all(const Options& options, const std::vector<Target>& targets) {
  if (!options.same_core) return;
  bench::pin_self_to_cpu(0);
  for (const auto& target : targets) bench::pin_tree_to_cpu(target.pid, 0);
}

// Rounds over all targets, the order rotating each round.
std::vector<Measured> measure_state(const Options& options, const std::vector<Target>& targets) {
  std::vector<Measured> measured(targets.size());
  for (int round = 0; round < options.rounds; ++round) {
    pin_all(options, targets);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const std::size_t t = (k + static_cast<std::size_t>(round)) % targets.size();
      measure_batch(targets[t], options.requests, std::chrono::milliseconds(options.settle_ms), measured[t]);
    }
  }
  return measured;
}

void print_state(const std::string& state, const std::vector<Target>& targets, const std::vector<Measured>& m) {
  // Targets: echo, ssh-agent, harness, program.
  std::printf("\n%s\n", state.c_str());
  std::printf("  %-22s %10s %10s %14s %8s %10s %11s\n", "target", "median us", "p90 us", "CPU us/request", "x echo",
              "x harness", "x ssh-agent");
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::printf("  %-22s %10.1f %10.1f %14.1f %8.2f %10.2f %11.2f\n", targets[t].name.c_str(), m[t].median(),
                m[t].percentile(0.9), m[t].cpu_per_request(), m[t].median() / m[0].median(),
                m[t].median() / m[2].median(), m[t].median() / m[1].median());
  }
  std::fflush(stdout);
}

// Three generations of the activity log, each filled to the rotation size;
// one line in 50 is a sign entry the Activity view shows, the others are list
// entries it skips, so a refresh reads all three files.
void fill_activity_logs(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::uint64_t n = 0;
  for (const char* name : {"activity.jsonl.2", "activity.jsonl.1", "activity.jsonl"}) {
    std::string content;
    for (;;) {
      ActivityEntry entry;
      entry.ts = UtcTimestamp{1'780'000'000 + static_cast<std::int64_t>(n), 0};
      entry.kind = n % 50 == 0 ? "sign" : "list";
      entry.key_id = "vorlind-0123456789abcdef0123456789abcdef";
      entry.key_name = "work laptop";
      entry.client = "git";
      entry.client_path = "/usr/lib/git-core/git-remote-https";
      entry.client_pid = static_cast<std::uint32_t>(1000 + n % 30000);
      entry.client_executable = "/usr/bin/ssh";
      entry.result = "ok";
      std::string line = serialize_activity_entry(entry) + "\n";
      if (content.size() + line.size() > shell::kLogRotationBytes) break;
      content += line;
      ++n;
    }
    std::ofstream(folder / name, std::ios::binary) << content;
  }
}

struct WindowPoint {
  int x, y;
};

std::optional<std::pair<int, int>> window_origin(ProgramSession& session, unsigned long window) {
  const std::string geometry = session.xdotool({"getwindowgeometry", "--shell", std::to_string(window)});
  int x = -1, y = -1;
  for (std::size_t at = 0; at < geometry.size();) {
    auto end = geometry.find('\n', at);
    const std::string line = geometry.substr(at, end - at);
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    at = end == std::string::npos ? geometry.size() : end + 1;
  }
  if (x < 0 || y < 0) return std::nullopt;
  return std::pair{x, y};
}

const char* heaptrack_output() {
  const char* file = std::getenv("VORLIND_BENCH_HEAPTRACK");
  return file && *file ? file : nullptr;
}

// The program's session, running VORLIND_BENCH_PROGRAM when it is set, and
// under heaptrack when VORLIND_BENCH_HEAPTRACK is (the measured session only).
ProgramSessionOptions session_options(bool accessible, bool profiled = false) {
  ProgramSessionOptions options;
  options.accessible = accessible;
  if (const char* program = std::getenv("VORLIND_BENCH_PROGRAM"); program && *program) {
    // The session appends the build's path; the shell runs this one instead.
    options.launcher = {"/bin/sh", "-c", "exec \"$0\"", program};
  }
  if (profiled && heaptrack_output()) {
    std::vector<std::string> launcher{"heaptrack", "-o", heaptrack_output()};
    launcher.insert(launcher.end(), options.launcher.begin(), options.launcher.end());
    options.launcher = launcher;
  }
  return options;
}

// The program itself: the session's process, or its child when a profiler
// runs it.
pid_t program_pid(ProgramSession& session) {
  if (!heaptrack_output()) return session.pid();
  for (int tries = 0; tries < 100; ++tries) {
    if (auto pid = bench::find_descendant(session.pid(), "vorlind")) return *pid;
    std::this_thread::sleep_for(100ms);
  }
  return session.pid();
}

// Proportional set size in KiB (/proc/PID/smaps_rollup); 0 when it cannot
// be read.
long proportional_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

// Where the "Activity" navigation button is in the program's window, read
// once from a session with the accessibility bus on (the measured session
// runs without it, as a user's usually does).
std::optional<WindowPoint> find_activity_button() {
  ProgramSession session(session_options(true));
  if (!session.ready()) return std::nullopt;
  session.harness({"set-policy-pin", "policy-pin-1"});
  if (!session.start()) return std::nullopt;
  auto window = session.main_window();
  if (!window) return std::nullopt;
  auto node = session.page()->wait_for(button("Activity"));
  auto origin = window_origin(session, *window);
  if (!node || !origin) return std::nullopt;
  WindowPoint point{node->center_x() - origin->first, node->center_y() - origin->second};
  session.stop();
  return point;
}

// The Activity view re-reads the logs when an entry arrives: after a list
// request the program reads megabytes.
// The Activity view reads the logs when it opens (it does not read them
// again for list requests, which it does not show): a switch to it that
// reads nothing did not happen.
bool opened_activity_view(ProgramSession& session, pid_t program, int x, int y) {
  const long long before = bench::read_bytes(program);
  session.click(x, y);
  std::this_thread::sleep_for(2500ms);
  return bench::read_bytes(program) - before > 1'000'000;
}

long throughput_slice(const std::filesystem::path& socket, int clients, std::chrono::seconds length) {
  std::atomic<long> done{0};
  const auto end = Clock::now() + length;
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      auto client = AgentTestClient::connect(socket.string());
      const ByteVector request = identities_request();
      long local = 0;
      while (Clock::now() < end) {
        if (!client.request(request)) break;
        ++local;
      }
      done += local;
    });
  }
  for (auto& worker : workers) worker.join();
  return done;
}

void run_throughput(const Options& options, const Target& program, const Target& ssh_agent) {
  const int slices = std::max(1, options.throughput_seconds / 10);
  long ours = 0, theirs = 0;
  for (int s = 0; s < slices; ++s) {
    ours += throughput_slice(program.socket, 32, 10s);
    theirs += throughput_slice(ssh_agent.socket, 32, 10s);
  }
  const double seconds = slices * 10.0;
  std::printf("\nthroughput, 32 clients, %d s each in 10 s turns\n", slices * 10);
  std::printf("  %-22s %12.0f requests/s\n", program.name.c_str(), static_cast<double>(ours) / seconds);
  std::printf("  %-22s %12.0f requests/s\n", ssh_agent.name.c_str(), static_cast<double>(theirs) / seconds);
  std::printf("  program / ssh-agent: %.2f (goal: at least 1.2)\n",
              static_cast<double>(ours) / static_cast<double>(std::max(1L, theirs)));
}

// 24 clients listing, a malformed frame every 50 ms (the agent closes those
// connections; a client that does not see the close within 10 s counts as
// hung), and 4 stallers that send half a length prefix and wait.
// The tail of the newest log generation holds the sign request of this
// client process.
bool logged_request_of(const std::filesystem::path& log, pid_t client) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 256 * 1024);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  const std::string pid_member = R"("client_pid":)" + std::to_string(client) + ",";
  for (std::size_t at = tail.find(pid_member); at != std::string::npos; at = tail.find(pid_member, at + 1)) {
    const std::size_t begin = tail.rfind('\n', at);
    const std::size_t end = tail.find('\n', at);
    const std::string line = tail.substr(begin == std::string::npos ? 0 : begin + 1,
                                         end == std::string::npos ? std::string::npos : end - begin);
    if (line.find(R"("kind":"sign")") != std::string::npos &&
        line.find(R"("result":"requested")") != std::string::npos) {
      return true;
    }
  }
  return false;
}

struct Signer {
  std::filesystem::path public_file;
  std::filesystem::path folder;
};

// One signature with ssh-keygen through the agent: polkit approves, the PIN
// prompt opens with its field focused and the PIN is typed there, as a user
// would. The field is typed twice, the second time over a selection of
// what it holds, so a prompt that opened while the first typing went on
// still gets the whole PIN. True when ssh-keygen signed.
bool sign_once(ProgramSession& session, const Signer& signer, int n) {
  const auto message = signer.folder / ("message-" + std::to_string(n) + ".txt");
  std::ofstream(message) << "signature " << n << " of the memory mix\n";
  ProgramOptions at_program;
  at_program.env = session.environment();
  BackgroundProgram keygen(
      {"ssh-keygen", "-Y", "sign", "-f", signer.public_file.string(), "-n", "file", message.string()}, at_program,
      signer.folder / "sign.err");
  const auto log = session.data_folder() / "activity.jsonl";
  wait_until([&] { return logged_request_of(log, keygen.pid()) || !keygen.running(); }, 30s);
  for (int attempt = 0; attempt < 3 && keygen.running(); ++attempt) {
    std::this_thread::sleep_for(2s);
    session.xdotool({"type", "--delay", "40", kPin});
    std::this_thread::sleep_for(1s);
    session.xdotool({"key", "ctrl+a"});
    session.xdotool({"type", "--delay", "40", kPin});
    session.xdotool({"key", "Return"});
    wait_until([&] { return !keygen.running(); }, 20s);
  }
  if (keygen.running()) ::kill(keygen.pid(), SIGKILL);
  const int status = keygen.stop();
  std::filesystem::remove(message);
  std::filesystem::remove(message.string() + ".sig");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_mix(const Options& options, ProgramSession& session, pid_t program, const Signer* signer) {
  const auto socket = session.socket_path().string();
  const auto end = Clock::now() + std::chrono::minutes(options.mix_minutes);
  std::atomic<long> listed{0}, malformed{0}, hung{0}, stalled{0}, signed_ok{0}, signed_failed{0};
  std::vector<std::thread> workers;
  if (signer && options.sign_every_seconds > 0) {
    workers.emplace_back([&] {
      const auto first = Clock::now();
      for (int n = 0;; ++n) {
        std::this_thread::sleep_until(first + std::chrono::seconds(n * options.sign_every_seconds));
        if (Clock::now() >= end) break;
        if (sign_once(session, *signer, n)) {
          ++signed_ok;
        } else {
          ++signed_failed;
        }
      }
    });
  }
  for (int c = 0; c < options.listing_clients; ++c) {
    workers.emplace_back([&] {
      const ByteVector request = identities_request();
      while (Clock::now() < end) {
        auto client = AgentTestClient::connect(socket);
        while (Clock::now() < end && client.request(request)) ++listed;
      }
    });
  }
  workers.emplace_back([&] {
    while (Clock::now() < end) {
      auto client = AgentTestClient::connect(socket);
      client.send_raw({0x00, 0x04, 0x00, 0x01, 0x0b});  // longer than any request may be
      if (!client.closed_without_reply(10s)) ++hung;
      ++malformed;
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int c = 0; c < 4; ++c) {
    workers.emplace_back([&] {
      while (Clock::now() < end) {
        auto client = AgentTestClient::connect(socket);
        client.send_raw({0x00, 0x00});
        client.closed_without_reply(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(35s, end - Clock::now() + 1s)));
        ++stalled;
      }
    });
  }
  std::printf("\nmix for %d min: %d listing clients, malformed frames, 4 stallers; Activity view open", options.mix_minutes,
              options.listing_clients);
  if (signer && options.sign_every_seconds > 0) {
    std::printf("; a signature every %d s, its PIN typed into the prompt", options.sign_every_seconds);
  }
  std::printf("\n  %6s %12s %10s %6s %6s %12s %12s %12s %12s\n", "second", "listed", "malformed", "signed", "failed",
              "program RSS", "program PSS", "page RSS", "page PSS");
  struct Sample {
    int second;
    long rss, pss;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  for (int elapsed = 0;; elapsed += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(elapsed));
    auto page = bench::find_descendant(program, "WebKitWebProces");
    const long rss = bench::resident_kib(program), pss = proportional_kib(program);
    samples.push_back({elapsed, rss, pss});
    std::printf("  %6d %12ld %10ld %6ld %6ld %12ld %12ld %12ld %12ld\n", elapsed, listed.load(), malformed.load(),
                signed_ok.load(), signed_failed.load(), rss, pss, page ? bench::resident_kib(*page) : 0L,
                page ? proportional_kib(*page) : 0L);
    std::fflush(stdout);
    if (Clock::now() >= end) break;
  }
  for (auto& worker : workers) worker.join();
  // KiB: RSS and PSS every ten minutes, and the growth after minute 10 per
  // hour (from the sample at minute 10 to the last, and as a least-squares
  // slope over every sample from minute 10 on).
  std::printf("  program memory, KiB:\n  %6s %12s %12s\n", "minute", "RSS", "PSS");
  for (const auto& sample : samples) {
    if (sample.second % 600 == 0) std::printf("  %6d %12ld %12ld\n", sample.second / 60, sample.rss, sample.pss);
  }
  const Sample& last = samples.back();
  if (last.second > 600) {
    const Sample* at10 = nullptr;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& sample : samples) {
      if (sample.second < 600) continue;
      if (!at10) at10 = &sample;
      const double x = sample.second / 3600.0, y = static_cast<double>(sample.rss) / 1024.0;
      n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double hours = (last.second - at10->second) / 3600.0;
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    std::printf("  RSS at minute 10: %.1f MB; at minute %.1f: %.1f MB; growth after minute 10: %.1f MB (%.1f MB an hour"
                " end to end; %.1f MB an hour by least squares)\n",
                at10->rss / 1024.0, last.second / 60.0, last.rss / 1024.0, (last.rss - at10->rss) / 1024.0,
                (last.rss - at10->rss) / 1024.0 / hours, slope);
  }
  std::printf("  signatures: %ld made, %ld failed\n", signed_ok.load(), signed_failed.load());
  std::printf("  malformed-frame clients that never saw the agent close: %ld of %ld; stallers: %ld\n", hung.load(),
              malformed.load(), stalled.load());
}

// One client listing as fast as the program answers, for `seconds`.
void flood(const Target& target, int seconds) {
  auto client = AgentTestClient::connect(target.socket.string());
  const ByteVector request = identities_request();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long answered = 0;
  while (Clock::now() < end && client.request(request)) ++answered;
  std::printf("listed %ld times in %d s\n", answered, seconds);
}

void print_ratios(const char* state, const std::vector<Measured>& m) {
  // Targets: echo, ssh-agent, harness, program.
  std::printf("  %-16s %12.2f %12.2f %12.2f\n", state, m[3].median() / m[2].median(),
              m[3].cpu_per_request() / m[1].cpu_per_request(), m[3].median() / m[1].median());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto exit_code = bench::parse_options(
          argc, argv,
          {{"--requests", &options.requests},
           {"--rounds", &options.rounds},
           {"--same-core", &options.same_core},
           {"--throughput-seconds", &options.throughput_seconds},
           {"--mix-minutes", &options.mix_minutes},
           {"--settle-ms", &options.settle_ms},
           {"--keys", &options.keys},
           {"--profile-seconds", &options.profile_seconds},
           {"--profile-view", &options.profile_view},
           {"--sign-every-seconds", &options.sign_every_seconds},
           {"--mix-only", &options.mix_only},
           {"--listing-clients", &options.listing_clients}},
          "usage: vorlind-program-bench [--requests N] [--rounds R] [--same-core 0|1] [--keys K]\n"
          "                             [--throughput-seconds S] [--mix-minutes M] [--settle-ms P]\n"
          "                             [--sign-every-seconds G] [--listing-clients L] [--mix-only 0|1]\n"
          "       vorlind-program-bench --profile-seconds S [--profile-view 0|1|2] [--same-core 0|1] [--keys K]\n"
          "  N list requests per target in each of R rounds (default 400, 6); --same-core 1 runs\n"
          "  every target and the client on CPU 0; K keys in each agent (default 1); S seconds of\n"
          "  32-client throughput for the program and ssh-agent each (default 60, 0 skips); M minutes\n"
          "  of the client mix (default 10, 0 skips); P ms of pause around each batch (default 1500).\n"
          "  G: a signature every G seconds in the mix, its PIN typed into the window (default 0: none);\n"
          "  L listing clients in the mix (default 24); --mix-only 1: the mix alone, no round trips.\n"
          "  --profile-seconds: only the program, in one window state (0 Keys view, 1 Activity view,\n"
          "  2 hidden), one client listing for S seconds; its process ids are printed first\n")) {
    return *exit_code;
  }
  if (options.requests < 1 || options.rounds < 1 || options.keys < 1 || options.profile_view < 0 ||
      options.profile_view > 2 || options.sign_every_seconds < 0 || options.listing_clients < 0) {
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  TempDir dir;
  // Forked before any thread exists.
  bench::EchoServer echo(dir.path() / "echo.sock", bench::canned_identities_answer(options.keys));
  bench::SshAgent ssh_agent(dir.path(), options.keys);
  if (echo.pid() <= 0 || !ssh_agent.ready()) {
    std::cerr << "the echo server or ssh-agent did not start\n";
    return 1;
  }
  auto harness = bench::start_harness(VORLIND_HARNESS_PATH, dir.path(), dir.path() / "harness-events.jsonl",
                                      {"--approve"}, "bench", options.keys);
  if (!harness) return 1;

  std::cout << "finding the Activity button in the window..." << std::endl;
  auto activity_button = find_activity_button();
  if (!activity_button) {
    std::cerr << "could not read the window's Activity button\n";
    return 1;
  }

  // Signatures need the presence check: a polkit authority of the bench's
  // own that approves.
  std::unique_ptr<PolkitSession> polkit;
  std::map<std::string, std::string> program_environment;
  if (options.sign_every_seconds > 0) {
    polkit = std::make_unique<PolkitSession>(PolkitRule::Yes, presence_action_file());
    if (!polkit->ready()) {
      std::cerr << "polkit did not start: " << polkit->log() << "\n";
      return 1;
    }
    program_environment["DBUS_SYSTEM_BUS_ADDRESS"] = polkit->bus_address();
  }

  ProgramSession session(session_options(false, true));
  if (!session.ready()) {
    std::cerr << "swtpm or the desktop did not start\n";
    return 1;
  }
  session.harness({"set-policy-pin", "policy-pin-1"});
  Signer signer{dir.path() / "signer.pub", dir.path()};
  for (int k = 0; k < options.keys; ++k) {
    auto created = session.harness(
        {"create", "--policy-pin", "policy-pin-1", "--name", "bench" + std::to_string(k), "--pin", kPin});
    if (created.contains("error")) {
      std::cerr << created.dump() << "\n";
      return 1;
    }
    if (k == 0) std::ofstream(signer.public_file) << created["result"]["public_key"].get<std::string>() << "\n";
  }
  fill_activity_logs(session.data_folder());
  if (!session.start(program_environment)) {
    std::cerr << "the program did not start: " << session.stderr_text() << "\n";
    return 1;
  }
  auto window = session.main_window();
  if (!window || !session.wait_window_viewable(*window, true)) {
    std::cerr << "the program's window did not come\n";
    return 1;
  }
  // The page loads and draws its first view.
  std::this_thread::sleep_for(3s);
  const pid_t program = program_pid(session);
  // Under heaptrack the program is ended by SIGTERM and heaptrack is left
  // to write the whole profile.
  auto stop_program = [&] {
    if (heaptrack_output()) {
      ::kill(program, SIGTERM);
      if (!wait_until([&] { return !session.running(); }, 300s)) std::cerr << "heaptrack did not end\n";
    }
    session.stop();
  };

  const std::string keys_text = std::to_string(options.keys) + (options.keys == 1 ? " key" : " keys");
  const std::vector<Target> targets{
      {"echo (canned reply)", echo.socket(), echo.pid()},
      {"ssh-agent, " + keys_text, ssh_agent.socket(), ssh_agent.pid()},
      {"vorlind-harness serve", harness->socket, harness->process->pid()},
      {"vorlind", session.socket_path(), program},
  };
  auto open_activity_view = [&] {
    auto origin = window_origin(session, *window);
    if (!origin) return false;
    if (!opened_activity_view(session, program, origin->first + activity_button->x,
                              origin->second + activity_button->y)) {
      std::cerr << "warning: the Activity view does not seem to be open (no log reads seen)\n";
    }
    return true;
  };
  auto hide_window = [&] {
    request_window_close(session.desktop()->display(), *window);
    session.wait_window_viewable(*window, false);
  };
  // What a change of window state sets off (drawing, freeing) is over
  // before anything is measured.
  auto settle_state = [] { std::this_thread::sleep_for(5s); };

  if (options.profile_seconds > 0) {
    if (options.profile_view == 1 && !open_activity_view()) return 1;
    if (options.profile_view == 2) hide_window();
    settle_state();
    pin_all(options, targets);
    // What the program spends when nobody asks anything: the floor under
    // every CPU figure of this state.
    const bench::CpuSample idle_start = bench::tree_cpu_sample(program);
    std::this_thread::sleep_for(10s);
    std::printf("program tree idle: %.0f us of CPU a second\n",
                bench::cpu_micros_between(idle_start, bench::tree_cpu_sample(program)) / 10);
    std::printf("program tree:");
    for (pid_t pid : bench::process_tree(program)) std::printf(" %d", pid);
    std::printf("\n");
    std::fflush(stdout);
    flood(targets[3], options.profile_seconds);
    stop_program();
    return 0;
  }

  if (options.mix_only) {
    if (!open_activity_view()) return 1;
    settle_state();
    run_mix(options, session, program, &signer);
    stop_program();
    return 0;
  }

  if (const char* program = std::getenv("VORLIND_BENCH_PROGRAM"); program && *program) {
    std::printf("program measured: %s\n", program);
  }
  std::printf("list round trips: %d rounds of %d requests per target, %s each%s\n", options.rounds,
              options.requests, keys_text.c_str(), options.same_core ? "; every target and the client on CPU 0" : "");

  auto keys_view = measure_state(options, targets);
  print_state("window shown, Keys view", targets, keys_view);

  if (!open_activity_view()) return 1;
  settle_state();
  auto activity_view = measure_state(options, targets);
  print_state("window shown, Activity view over three full log generations", targets, activity_view);

  if (options.mix_minutes > 0) run_mix(options, session, program, &signer);

  hide_window();
  settle_state();
  auto hidden = measure_state(options, targets);
  print_state("window hidden", targets, hidden);

  if (options.throughput_seconds > 0) run_throughput(options, targets[3], targets[1]);

  std::printf("\nsummary (medians of list round trips; CPU of each whole process tree)%s\n",
              options.same_core ? ", one core for all" : ", client on another core");
  std::printf("  %-16s %12s %12s %12s\n", "window", "RT / harness", "CPU / ssh-ag", "RT / ssh-ag");
  print_ratios("Keys view", keys_view);
  print_ratios("Activity view", activity_view);
  print_ratios("hidden", hidden);
  std::printf("  goals: round trip at most %s x the harness; CPU per list at most 2 x ssh-agent's\n",
              options.same_core ? "2" : "1.3");
  std::printf("  Activity view / Keys view, program round trip: %.2f\n",
              activity_view[3].median() / keys_view[3].median());
  stop_program();
  return 0;
}
