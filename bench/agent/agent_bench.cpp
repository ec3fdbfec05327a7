// Times the agent protocol over one connection: N identities requests and N
// sign requests (approved at once by the harness's scripted hooks, signed by
// the software key store), against vorlind-harness and, in the same run,
// OpenSSH's ssh-agent holding the same P-256 keys. Prints both and the ratio.
//
// The approval gate lets a key be prompted again only 750 ms after its last
// prompt, so sign requests rotate over K keys and wait, outside the timed
// part, until the next key is out of its cooldown; both agents get the same
// schedule.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "tests/support/agent_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vorlind::testing;
using Clock = std::chrono::steady_clock;

struct Stats {
  double mean_us = 0;
  double median_us = 0;
};

Stats summarize(std::vector<double> samples) {
  Stats stats;
  if (samples.empty()) return stats;
  double total = 0;
  for (double s : samples) total += s;
  stats.mean_us = total / static_cast<double>(samples.size());
  std::sort(samples.begin(), samples.end());
  stats.median_us = samples[samples.size() / 2];
  return stats;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Requests alternate between the two agents (which one goes first alternates
// too), so both see the same machine load.
struct Pair {
  Stats ours;
  Stats theirs;
};

template <typename Request>
Pair time_interleaved(AgentTestClient& ours, AgentTestClient& theirs, int count, int warmup, Request request) {
  std::vector<double> ours_samples, theirs_samples;
  for (int i = 0; i < count + warmup; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_turn = (turn == 0) == (i % 2 == 0);
      auto start = Clock::now();
      request(ours_turn ? ours : theirs, i, ours_turn);
      double elapsed = micros_since(start);
      if (i >= warmup) (ours_turn ? ours_samples : theirs_samples).push_back(elapsed);
    }
  }
  return {summarize(ours_samples), summarize(theirs_samples)};
}

void expect_reply(const std::optional<ByteVector>& reply, std::uint8_t message, bool ours) {
  if (!reply || reply->empty() || (*reply)[0] != message) {
    std::cerr << "request failed on " << (ours ? "vorlind" : "ssh-agent") << "\n";
    std::exit(1);
  }
}

Pair time_identities(AgentTestClient& ours, AgentTestClient& theirs, int count) {
  return time_interleaved(ours, theirs, count, 20, [](AgentTestClient& client, int, bool is_ours) {
    expect_reply(client.request(identities_request()), 12, is_ours);
  });
}

// Sign requests rotate over the keys; a key is asked again only after its
// cooldown, waiting outside the timed part.
Pair time_signs(AgentTestClient& ours, AgentTestClient& theirs, int count, const std::vector<ByteVector>& blobs) {
  ByteVector data{'S', 'S', 'H', 'S', 'I', 'G'};
  put_string(data, std::string("file"));
  data.resize(data.size() + 64, 0x5a);
  std::vector<Clock::time_point> ready(blobs.size(), Clock::now());
  std::vector<double> ours_samples, theirs_samples;
  for (int i = 0; i < count; ++i) {
    std::size_t key = static_cast<std::size_t>(i) % blobs.size();
    std::this_thread::sleep_until(ready[key]);
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_turn = (turn == 0) == (i % 2 == 0);
      auto start = Clock::now();
      auto reply = (ours_turn ? ours : theirs).request(sign_request(blobs[key], data));
      double elapsed = micros_since(start);
      expect_reply(reply, 14, ours_turn);
      (ours_turn ? ours_samples : theirs_samples).push_back(elapsed);
    }
    ready[key] = Clock::now() + std::chrono::milliseconds(800);
  }
  return {summarize(ours_samples), summarize(theirs_samples)};
}

void report(const char* name, int count, Stats ours, Stats theirs) {
  std::printf("%-10s n=%-6d vorlind mean %8.1f us median %8.1f us | ssh-agent mean %8.1f us median %8.1f us | "
              "ratio vorlind/ssh-agent mean %.2f median %.2f\n",
              name, count, ours.mean_us, ours.median_us, theirs.mean_us, theirs.median_us,
              ours.mean_us / theirs.mean_us, ours.median_us / theirs.median_us);
}

}  // namespace

int main(int argc, char** argv) {
  int identities = 5000;
  int signs = 256;
  int keys = 32;
  int threads = 1;
  if (auto exit_code = vorlind::bench::parse_options(
          argc, argv, {{"--identities", &identities}, {"--signs", &signs}, {"--keys", &keys}, {"--threads", &threads}},
          "usage: vorlind-agent-bench [--identities N] [--signs N] [--keys K] [--threads T]\n"
          "  identities: requests timed (default 5000); signs: sign requests (default 256),\n"
          "  rotating over K keys (default 32); threads: the harness's runtime threads\n")) {
    return *exit_code;
  }
  if (identities < 1 || signs < 1 || keys < 1 || threads < 1) return 2;

  TempDir dir;
  auto keys_dir = dir.path() / "keys";
  std::filesystem::create_directories(keys_dir);
  auto harness = vorlind::bench::start_harness(
      VORLIND_HARNESS_PATH, dir.path(), dir.path() / "events.jsonl",
      {"--approve-pin", "1234", "--export-private-keys", keys_dir.string(), "--threads", std::to_string(threads)},
      "bench", keys);
  if (!harness) return 1;
  const auto& ours_socket = harness->socket;
  const auto& blobs = harness->key_blobs;

  auto theirs_socket = dir.path() / "run" / "ssh-agent.sock";
  BackgroundProgram ssh_agent({"ssh-agent", "-D", "-a", theirs_socket.string()}, {}, dir.path() / "ssh-agent.err");
  if (!wait_until([&] { return std::filesystem::exists(theirs_socket); })) {
    std::cerr << "ssh-agent did not start\n";
    return 1;
  }
  std::vector<std::string> add{"ssh-add", "-q"};
  for (int k = 0; k < keys; ++k) add.push_back((keys_dir / ("bench" + std::to_string(k))).string());
  ProgramOptions add_options;
  add_options.env["SSH_AUTH_SOCK"] = theirs_socket.string();
  auto added = run_program(add, add_options);
  if (added.exit_code != 0) {
    std::cerr << "ssh-add failed: " << added.err << "\n";
    return 1;
  }

  auto ours = AgentTestClient::connect(ours_socket.string());
  auto theirs = AgentTestClient::connect(theirs_socket.string());
  Pair list = time_identities(ours, theirs, identities);
  Pair sign = time_signs(ours, theirs, signs, blobs);
  std::printf("keys: %d P-256; harness threads: %d; one connection per agent; requests interleaved\n", keys,
              threads);
  report("identities", identities, list.ours, list.theirs);
  report("sign", signs, sign.ours, sign.theirs);
  return 0;
}
