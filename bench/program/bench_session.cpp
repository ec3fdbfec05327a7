/*
 * Prepares what the program benches share: session options that run the build's program or a named
 * one, and the keys and files a signature needs.
 */
#include "bench/program/bench_session.h"

#include <filesystem>
#include <fstream>

namespace vorlind::bench {

testing::ProgramSessionOptions bench_session_options(const std::string& program) {
  testing::ProgramSessionOptions options;
  options.accessible = true;
  // The shell runs `program`, passed as $0; the build's path that the session appends lands in $1
  // and goes unused.
  if (!program.empty()) options.launcher = {"/bin/sh", "-c", "exec \"$0\"", program};
  return options;
}

bool make_bench_keys(testing::ProgramSession& session, const std::string& policy_pin, const std::string& pin,
                     const std::string& prefix, int count) {
  session.harness({"set-policy-pin", policy_pin});
  std::string public_line;
  for (int k = 0; k < count; ++k) {
    auto created =
        session.harness({"create", "--policy-pin", policy_pin, "--name", prefix + std::to_string(k), "--pin", pin});
    // A failed creation returns at once, so neither key.pub nor message.txt is written.
    if (created.contains("error")) return false;
    if (k == 0) public_line = created["result"]["public_key"];
  }
  const std::filesystem::path dir = session.home().root();
  std::ofstream(dir / "key.pub") << public_line << "\n";
  std::ofstream(dir / "message.txt") << "sign me\n";
  return true;
}

}  // namespace vorlind::bench
