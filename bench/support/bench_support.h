#pragma once
// Set-up shared by the benchmarks that run against vorlind-harness serve.
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/agent_client.h"
#include "tests/support/harness_process.h"

namespace vorlind::bench {

// One `--name N` option; a missing or non-numeric N reads as 0, which the
// bench then refuses.
struct IntOption {
  const char* name;
  int* value;
};

// Reads every argument into `options`. Anything else prints `usage` and gives
// the exit code: 0 for --help, 2 otherwise; nullopt when the bench may run.
std::optional<int> parse_options(int argc, char** argv, std::initializer_list<IntOption> options, const char* usage);

// The middle one of `values` (the upper one of an even count); 0 when empty.
double median(std::vector<double> values);

struct BenchHarness {
  std::filesystem::path socket;
  std::unique_ptr<testing::HarnessProcess> process;
  // The public key blobs, in the order of the keys.
  std::vector<testing::ByteVector> key_blobs;
};

// Starts `harness` serving on `dir`/run/vorlind.sock (the folder private to
// this user, as the agent requires) with `arguments` and then one software
// key per name key_prefix0, key_prefix1, ..., and waits for its first status.
// nullopt, said on stderr, when it does not start.
std::optional<BenchHarness> start_harness(const std::filesystem::path& harness, const std::filesystem::path& dir,
                                          const std::filesystem::path& events, std::vector<std::string> arguments,
                                          const std::string& key_prefix, int keys);

}  // namespace vorlind::bench
