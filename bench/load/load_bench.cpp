// Load on the agent: C clients, each on its own connection, for S seconds
// against vorlind-harness serve (software keys, every prompt approved at
// once). Each client sends identities requests and, every 800 ms, a sign
// request with its own key (a key is prompted at most every 750 ms). Prints the requests per second by kind and the
// harness's resident memory (VmRSS) at the start, during and at the end of
// the run: a long-running agent must not grow with the number of requests.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "tests/support/agent_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vorlind::testing;
using Clock = std::chrono::steady_clock;

// VmRSS of the process in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Counts {
  std::atomic<long> identities{0};
  std::atomic<long> signed_ok{0};
  std::atomic<long> sign_refused{0};
  std::atomic<long> errors{0};
  long total() const { return identities + signed_ok + sign_refused; }
};

void run_client(const std::string& socket, const ByteVector& key_blob, Clock::time_point end, Counts& counts) {
  ByteVector data{'S', 'S', 'H', 'S', 'I', 'G'};
  put_string(data, std::string("file"));
  data.resize(data.size() + 64, 0x5a);
  const ByteVector sign = sign_request(key_blob, data);
  const ByteVector identities = identities_request();
  std::optional<AgentTestClient> client;
  client.emplace(AgentTestClient::connect(socket));
  // The client waits for its key's cooldown itself, so a sign request is
  // prompted at once and the connection never idles.
  auto next_sign = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    const bool signing = now >= next_sign;
    if (signing) next_sign = now + std::chrono::milliseconds(800);
    auto reply = client->request(signing ? sign : identities);
    if (!reply || reply->empty()) {
      ++counts.errors;
      client.reset();
      client.emplace(AgentTestClient::connect(socket));
      continue;
    }
    if (!signing) {
      ++((*reply)[0] == 12 ? counts.identities : counts.errors);
    } else {
      ++((*reply)[0] == 14 ? counts.signed_ok : counts.sign_refused);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32;
  int seconds = 60;
  int threads = 1;
  if (auto exit_code = vorlind::bench::parse_options(
          argc, argv, {{"--clients", &clients}, {"--seconds", &seconds}, {"--threads", &threads}},
          "usage: vorlind-load-bench [--clients C] [--seconds S] [--threads T]\n"
          "  C clients (default 32, at most 32: the agent's connection limit) for S seconds\n"
          "  (default 60); T: the harness's runtime threads (default 1)\n")) {
    return *exit_code;
  }
  if (clients < 1 || clients > 32 || seconds < 1 || threads < 1) return 2;

  TempDir dir;
  // The events go nowhere: the run measures the agent's memory, not a file.
  auto harness = vorlind::bench::start_harness(VORLIND_HARNESS_PATH, dir.path(), "/dev/null",
                                               {"--approve", "--threads", std::to_string(threads)}, "load", clients);
  if (!harness) return 1;
  const auto& socket = harness->socket;
  const auto& blobs = harness->key_blobs;

  Counts counts;
  const long rss_start = resident_kib(harness->process->pid());
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back(run_client, socket.string(), blobs[static_cast<std::size_t>(c)], end, std::ref(counts));
  }
  std::printf("clients: %d; seconds: %d; harness threads: %d; software P-256 keys, one per client\n", clients,
              seconds, threads);
  std::printf("%6s %12s %10s\n", "second", "requests", "RSS KiB");
  std::printf("%6d %12ld %10ld\n", 0, 0L, rss_start);
  for (int elapsed = 10; elapsed < seconds; elapsed += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(elapsed));
    std::printf("%6d %12ld %10ld\n", elapsed, counts.total(), resident_kib(harness->process->pid()));
    std::fflush(stdout);
  }
  for (auto& worker : workers) worker.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_end = resident_kib(harness->process->pid());
  std::printf("%6d %12ld %10ld\n", seconds, counts.total(), rss_end);
  std::printf("requests/s: %.0f (identities %.0f, signed %.1f, sign refused %.1f); errors: %ld\n",
              static_cast<double>(counts.total()) / took, static_cast<double>(counts.identities.load()) / took,
              static_cast<double>(counts.signed_ok.load()) / took,
              static_cast<double>(counts.sign_refused.load()) / took, counts.errors.load());
  std::printf("RSS: start %ld KiB, end %ld KiB (%+ld KiB)\n", rss_start, rss_end, rss_end - rss_start);
  return 0;
}
