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

  void start_polkit_shell(PolkitRule rule, bool action_installed) {
    std::optional<fs::path> action;
    if (action_installed) action = testing::presence_action_file();
    polkit_ = std::make_unique<PolkitSession>(rule, action);
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    start_shell({"--presence", "polkit"}, {{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}});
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

}  // namespace
}  // namespace vorlind::approval_tests
