// The polkit verifier against a real polkitd on a private bus, asked by a
// second user (root is always authorized).
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/polkit_session.h"

namespace vorlind::presence {
namespace {

using testing::PolkitRule;
using testing::PolkitSession;

// One row of the parameterized test: the polkit rule, whether the action file is installed,
// whether the authority runs, and the probe's exact stdout line without its trailing newline.
struct Case {
  const char* name;
  PolkitRule rule;
  bool action_installed;
  bool authority_running;
  const char* expected;  // "<availability> <verification>"
};

// gtest prints a parameter through PrintTo, so a failure message shows only the case name instead
// of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PolkitVerifierTest : public ::testing::TestWithParam<Case> {};

// Runs the probe as the second user through run_as's command prefix, with the system bus pointed
// at the given address, and returns its stdout. A nonzero exit is recorded as a failure, but the
// output is still returned so the comparison runs too.
std::string probe(const std::string& bus_address, std::vector<std::string> arguments = {}) {
  auto user = testing::ensure_other_user();
  auto argv = user.run_as();
  argv.push_back(VORLIND_PRESENCE_PROBE);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing::ProgramOptions options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address;
  auto run = testing::run_program(argv, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

TEST_P(PolkitVerifierTest, AnswersAsThePolicySays) {
  const Case& c = GetParam();
  std::optional<std::filesystem::path> action;
  // With no path, PolkitSession is given no action file, so the action is not installed on the
  // private bus.
  if (c.action_installed) action = testing::presence_action_file();
  PolkitSession polkit(c.rule, action, c.authority_running);
  ASSERT_TRUE(polkit.ready()) << polkit.log();
  // The probe ends its one line with a newline, so the expectation appends one. The session log is
  // attached for diagnosis.
  EXPECT_EQ(probe(polkit.bus_address()), std::string(c.expected) + "\n") << polkit.log();
}

// The last lambda turns each Case's name into the test's name suffix, e.g. RuleNo gives
// Rules/PolkitVerifierTest.AnswersAsThePolicySays/RuleNo.
INSTANTIATE_TEST_SUITE_P(
    Rules, PolkitVerifierTest,
    ::testing::Values(
        Case{"RuleYes", PolkitRule::Yes, true, true, "available verified"},
        Case{"RuleNo", PolkitRule::No, true, true, "available disabled-by-policy"},
        // auth_self with no authentication agent to ask the user
        Case{"RuleAuthSelf", PolkitRule::AuthSelf, true, true, "available device-not-present"},
        Case{"ActionDefaults", PolkitRule::None, true, true, "available device-not-present"},
        Case{"ActionNotInstalled", PolkitRule::Yes, false, true, "device-not-present failed"},
        Case{"NoAuthorityOnTheBus", PolkitRule::Yes, true, false, "device-not-present failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The address names a socket path inside an empty temporary directory, so there is no bus to
// connect to at all.
TEST(PolkitVerifierBusTest, NoSystemBusIsNotAvailable) {
  testing::TempDir dir;
  EXPECT_EQ(probe("unix:path=" + (dir.path() / "no-bus").string()), "device-not-present failed\n");
}

TEST(PolkitVerifierCancelTest, StoppingACheckInProgressCancelsIt) {
  PolkitSession polkit(PolkitRule::SlowYes, testing::presence_action_file());
  ASSERT_TRUE(polkit.ready()) << polkit.log();
  // The rule's answer must still be pending when the probe stops the check 300 ms after it starts;
  // the expected "canceled" shows that the stop arrived first.
  EXPECT_EQ(probe(polkit.bus_address(), {"--cancel-after-ms", "300"}), "available canceled\n") << polkit.log();
}

}  // namespace
}  // namespace vorlind::presence
