// The approval prompt with the real presence check: polkitd on a private
// system bus with a rules file of the test, and the shell, its store and the
// client run as a second user (root is always authorized).
#include "tests/approval/approval_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/polkit_session.h"

namespace vorlind::approval_tests {
namespace {

using testing::PolkitRule;
using testing::PolkitSession;

class ApprovalPolkitTest : public ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    auto user = testing::ensure_other_user();
    run_as_ = user.run_as();
    // The user's own folders, as on a desktop.
    std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
    user.take(dir());
    ASSERT_FALSE(create_key().empty());
  }

  void start_polkit_shell(PolkitRule rule, bool action_installed, std::vector<std::string> options = {}) {
    std::optional<fs::path> action;
    if (action_installed) action = testing::presence_action_file();
    polkit_ = std::make_unique<PolkitSession>(rule, action);
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    options.insert(options.begin(), {"--presence", "polkit"});
    start_shell(options, {{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}});
  }

  // An authentication agent for the shell's process that answers nothing
  // until told to (polkit_agent_double.cpp); run as root, as only root may
  // answer for another user.
  std::unique_ptr<testing::BackgroundProgram> start_authentication_agent() {
    testing::ProgramOptions options;
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit_->bus_address();
    options.pipe_input = true;
    auto agent = std::make_unique<testing::BackgroundProgram>(
        std::vector<std::string>{VORLIND_POLKIT_AGENT_DOUBLE, std::to_string(shell_->pid())}, options,
        dir() / "agent-double.err");
    EXPECT_EQ(agent->read_line(std::chrono::seconds(30)), "registered")
        << testing::read_file(dir() / "agent-double.err") << polkit_->log();
    return agent;
  }

  // The cookie of the next authentication polkitd asks the agent for.
  // polkitd may tell the agent more than once that an earlier request
  // (`withdrawn`) is cancelled; those repeats are passed over.
  std::string next_authentication(testing::BackgroundProgram& agent, const std::string& withdrawn = {}) {
    auto line = agent.read_line(std::chrono::seconds(60));
    while (line && !withdrawn.empty() && *line == "cancel " + withdrawn) line = agent.read_line(std::chrono::seconds(60));
    if (!line || !line->starts_with("begin ")) {
      ADD_FAILURE() << "no authentication asked for: " << line.value_or("(nothing)") << "\n" << shell_log()
                    << polkit_->log();
      return "";
    }
    return line->substr(6);
  }

  void TearDown() override {
    ApprovalFixture::TearDown();
    polkit_.reset();
  }

  std::unique_ptr<PolkitSession> polkit_;
};

TEST_F(ApprovalPolkitTest, AuthorizedUserReachesThePinPrompt) {
  start_polkit_shell(PolkitRule::Yes, true);
  auto client = start_signing();
  auto prompt = shell_->wait_for_event("pin-prompt");
  ASSERT_TRUE(prompt) << shell_log() << polkit_->log();
  EXPECT_EQ((*prompt)["payload"]["id"], 1);
  EXPECT_EQ((*prompt)["payload"]["request"], kFileRequest);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["ok"], nullptr);
  EXPECT_EQ(wait_client(*client), 0) << testing::read_file(dir() / "sign.err");
  EXPECT_TRUE(signature_verifies());
  EXPECT_EQ(wait_sign_results(2), (std::vector<std::string>{"requested", "ok"}));
}

TEST_F(ApprovalPolkitTest, RefusedOrMissingActionDeniesWithoutPrompt) {
  struct Case {
    const char* name;
    PolkitRule rule;
    bool action_installed;
  };
  for (const Case& c : {Case{"rule answers no", PolkitRule::No, true},
                        Case{"action not installed", PolkitRule::Yes, false},
                        Case{"authentication needed, no agent", PolkitRule::AuthSelf, true}}) {
    SCOPED_TRACE(c.name);
    start_polkit_shell(c.rule, c.action_installed);
    auto client = start_signing();
    EXPECT_NE(wait_client(*client), 0);
    EXPECT_EQ(wait_sign_results(2), (std::vector<std::string>{"requested", "denied"}));
    EXPECT_EQ(prompt_events(), 0u);
    shell_.reset();
    polkit_.reset();
    fs::remove(activity_log());
  }
}

// A wedged authentication agent holds the system's dialog up: at the
// deadline the check is cancelled (polkitd withdraws the request from the
// agent) and the request denied, and the next request is asked on its own.
TEST_F(ApprovalPolkitTest, AuthenticationUnansweredAtTheDeadlineIsWithdrawnAndDenied) {
  start_polkit_shell(PolkitRule::AuthSelf, true, {"--presence-timeout-ms", "10000"});
  auto agent = start_authentication_agent();

  auto stalled = start_signing();
  const std::string first = next_authentication(*agent);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(wait_client(*stalled), 0) << "the client was not answered";
  EXPECT_EQ(agent->read_line(std::chrono::seconds(60)), "cancel " + first) << polkit_->log();
  EXPECT_EQ(wait_sign_results(2), (std::vector<std::string>{"requested", "denied"}));
  EXPECT_EQ(prompt_events(), 0u);

  auto client = start_signing();
  const std::string second = next_authentication(*agent, first);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  agent->write_line("answer " + second);
  EXPECT_EQ(agent->read_line(std::chrono::seconds(30)), "answered " + second)
      << testing::read_file(dir() / "agent-double.err");
  auto prompt = shell_->wait_for_event("pin-prompt");
  ASSERT_TRUE(prompt) << shell_log() << polkit_->log();
  EXPECT_EQ((*prompt)["payload"]["id"], 1);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["ok"], nullptr);
  EXPECT_EQ(wait_client(*client), 0) << testing::read_file(dir() / "sign.err");
  EXPECT_TRUE(signature_verifies());
  EXPECT_EQ(wait_sign_results(4), (std::vector<std::string>{"requested", "denied", "requested", "ok"}));
}

}  // namespace
}  // namespace vorlind::approval_tests
