// vorlind-harness's command line: --help of the program and of every
// subcommand prints the usage on standard output and exits 0 without opening
// anything; an argument that a command does not take ends it with exit code 2,
// the argument named on standard error and nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {
namespace {

struct Case {
  std::vector<std::string> args;
  const char* text;  // in standard output for help, in standard error otherwise
};

ProgramRun harness(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VORLIND_HARNESS};
  argv.insert(argv.end(), args.begin(), args.end());
  // A TPM that cannot be reached: a command that got as far as the key store
  // would fail instead of printing its usage.
  ProgramOptions options;
  options.env["VORLIND_TCTI"] = "none";
  return run_program(argv, options);
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

class HarnessCommandLineTest : public ::testing::Test {
 protected:
  IsolatedHome home_;
};

TEST_F(HarnessCommandLineTest, HelpPrintsTheUsageAndExitsZero) {
  const char* serve = "usage: vorlind-harness serve --socket PATH --events FILE";
  const char* shell = "vorlind-harness shell [--socket PATH]";
  const char* store = "Commands on the real key store";
  const Case cases[] = {
      {{"--help"}, serve},
      {{"-h"}, shell},
      {{"serve", "--socket", "/nowhere/agent.sock", "--help"}, serve},
      {{"shell", "--help"}, shell},
      {{"shell", "--socket", "/nowhere/agent.sock", "-h"}, shell},
      {{"state", "--help"}, store},
      {{"set-policy-pin", "--help"}, store},
      {{"create", "--name", "laptop", "--help"}, store},
      {{"delete", "-h"}, store},
      {{"confirm-migration", "--help"}, store},
      {{"retry", "--help"}, store},
      {{"discard", "--help"}, store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto run = harness(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(HarnessCommandLineTest, ArgumentACommandDoesNotTakeExitsTwo) {
  const Case cases[] = {
      {{}, "expected the command 'serve'"},
      {{"serve", "--socket", "/nowhere/agent.sock", "--bogus"}, "unknown argument: --bogus"},
      {{"serve", "--threads", "0"}, "--threads needs a number from 1 to 64"},
      {{"shell", "--bogus"}, "unknown argument --bogus"},
      {{"shell", "--presence", "maybe"}, "unknown argument --presence"},
      {{"shell", "--pin-timeout-ms", "soon"}, "--pin-timeout-ms needs a number of milliseconds"},
      {{"shell", "--pin-timeout-ms", "-5"}, "--pin-timeout-ms needs a number of milliseconds"},
      {{"state", "--bogus"}, "unknown argument --bogus"},
      {{"create", "--name"}, "option --name needs a value"},
      {{"delete", "--policy-pin", "policy-pin-1", "--key", "k"}, "unknown argument --key"},
      {{"set-policy-pin"}, "missing argument"},
      {{"set-policy-pin", "policy-pin-1", "policy-pin-2"}, "unknown argument policy-pin-2"},
      {{"retry", "now"}, "unknown argument now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto run = harness(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace vorlind::testing
