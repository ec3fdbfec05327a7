// Client identification with real processes: another user is refused with
// one entry; a program started through shells is named after that program.
#include <pwd.h>

#include "tests/agent/agent_e2e.h"

namespace vorlind::e2e {
namespace {

constexpr const char* kOtherUser = "vorlind-e2e";

class ClientIdentityTest : public AgentE2ETest {};

TEST_F(ClientIdentityTest, ClientOfAnotherUserGetsNoReplyAndOneEntry) {
  if (::getpwnam(kOtherUser) == nullptr) {
    auto added = testing::run_program({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                       kOtherUser});
    ASSERT_TRUE(added.exit_code == 0 || added.exit_code == 9) << added.err;  // 9: made meanwhile
  }
  ASSERT_EQ(start({"--approve", "--soft-key", "laptop"}, 1), running_status());
  // Let the other user reach the socket at all: the same-user check is what
  // must refuse it, not the file modes.
  for (const auto& folder : {dir(), home_.runtime_dir(), socket_.parent_path()}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(socket_, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));

  auto listed = run({"setpriv", std::string("--reuid=") + kOtherUser, std::string("--regid=") + kOtherUser,
                     "--clear-groups", "ssh-add", "-l"});
  EXPECT_NE(listed.exit_code, 0);
  EXPECT_EQ(listed.out, "");
  ASSERT_TRUE(wait_for_events(1));
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& entry = recorded[0];
  EXPECT_EQ(entry["kind"], "connection");
  EXPECT_EQ(entry["client"], "unidentified connection peer");
  EXPECT_EQ(entry["result"], "rejected-client-identity");
  for (const char* field : {"key_id", "key_name", "client_path", "client_executable", "client_pid"}) {
    EXPECT_TRUE(entry[field].is_null()) << field;
  }
}

TEST_F(ClientIdentityTest, RenamedShellChainNamesTheProgramThatStartedIt) {
  ASSERT_EQ(start({"--approve", "--soft-key", "laptop"}, 1), running_status());
  const fs::path tool = dir() / "DeployTool";
  fs::copy_file("/bin/bash", tool);
  // DeployTool -> sh -> ssh-add; "; true" keeps each shell from exec'ing its child.
  auto listed = run({tool.string(), "-c", "sh -c 'ssh-add -l; true'; true"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  ASSERT_TRUE(wait_for_events(1));
  const auto entry = events()[0];
  EXPECT_EQ(entry["client"], "DeployTool");
  EXPECT_EQ(entry["client_path"], tool.string());
  EXPECT_EQ(entry["client_executable"], "/usr/bin/ssh-add");
  EXPECT_TRUE(entry["client_pid"].is_number_unsigned());
}

}  // namespace
}  // namespace vorlind::e2e
