/*
 * Shared helpers for the bench programs: reading integer flags, starting a harness process with
 * soft keys and collecting their decoded public key blobs, and taking a median.
 */
#include "bench/support/bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "util/base64.h"

namespace vorlind::bench {

std::optional<int> parse_options(int argc, char** argv, std::initializer_list<IntOption> options, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const IntOption* match = nullptr;
    for (const auto& option : options) {
      // An argument must equal an option name exactly; any other argument, "--help" included,
      // prints the usage and ends parsing with exit code 0 for "--help" and 2 otherwise, while
      // std::nullopt means carry on.
      if (arg == option.name) match = &option;
    }
    if (!match) {
      std::cout << usage;
      return arg == "--help" ? 0 : 2;
    }
    *match->value = i + 1 < argc ? std::atoi(argv[++i]) : 0;
  }
  return std::nullopt;
}

std::optional<BenchHarness> start_harness(const std::filesystem::path& harness, const std::filesystem::path& dir,
                                          const std::filesystem::path& events, std::vector<std::string> arguments,
                                          const std::string& key_prefix, int keys) {
  for (int k = 0; k < keys; ++k) {
    arguments.push_back("--soft-key");
    // Key names are the prefix plus an index, e.g. prefix "bench" and 3 keys give bench0, bench1
    // and bench2.
    arguments.push_back(key_prefix + std::to_string(k));
  }
  BenchHarness started;
  started.socket = dir / "run" / "vorlind.sock";
  std::filesystem::create_directories(started.socket.parent_path());
  std::filesystem::permissions(started.socket.parent_path(), std::filesystem::perms::owner_all);
  started.process = std::make_unique<testing::HarnessProcess>(harness, started.socket, events, arguments,
                                                              static_cast<std::size_t>(keys), dir / "harness.err");
  // The public lines are read only after the first status.
  if (!started.process->next_status()) {
    std::cerr << "harness did not start\n";
    return std::nullopt;
  }
  // A public line is "<type> <base64 blob> <comment>".
  for (const auto& line : started.process->public_lines()) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    auto blob = vorlind::base64_decode(line.substr(first + 1, second - first - 1));
    started.key_blobs.push_back(testing::ByteVector(blob->begin(), blob->end()));
  }
  return started;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // An even count gives the upper middle value, and an empty vector gives 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace vorlind::bench
