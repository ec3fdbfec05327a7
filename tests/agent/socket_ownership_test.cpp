// Who owns the socket path: another live agent (OpenSSH's ssh-agent) makes
// ours report PipeBusy until it is gone; a regular file is an error and stays.
// Either is reported once, however often the agent tries again.
#include "tests/agent/agent_e2e.h"
#include "tests/support/file_opens.h"

namespace vorlind::e2e {
namespace {

class SocketOwnershipTest : public AgentE2ETest {};

TEST_F(SocketOwnershipTest, SshAgentOwningThePathGivesPipeBusyThenRunning) {
  fs::create_directories(socket_.parent_path());
  fs::permissions(socket_.parent_path(), fs::perms::owner_all);
  testing::BackgroundProgram ssh_agent({"ssh-agent", "-D", "-a", socket_.string()}, {}, dir() / "ssh-agent.err");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(socket_); }));

  const std::string busy = R"({"PipeBusy":{"pipe":")" + socket_.string() + R"("}})";
  testing::FileOpenCounter attempts(socket_.parent_path(), "agent.sock.lock");
  EXPECT_EQ(start({"--approve", "--soft-key", "laptop", "--retry-delay-ms", "100"}, 1), busy);
  ASSERT_TRUE(attempts.wait_for(3));  // tried again after the delay, twice
  // Still ssh-agent's socket: it answers with its own (empty) key list.
  auto listed = run({"ssh-add", "-l"});
  EXPECT_NE(listed.out.find("no identities"), std::string::npos) << listed.out << listed.err;

  ssh_agent.stop();
  EXPECT_EQ(harness_->next_status(), running_status());
  listed = run({"ssh-add", "-l"});
  EXPECT_NE(listed.out.find("laptop@vorlind"), std::string::npos) << listed.out << listed.err;
}

TEST_F(SocketOwnershipTest, RegularFileAtThePathIsAnErrorAndSurvives) {
  fs::create_directories(socket_.parent_path());
  fs::permissions(socket_.parent_path(), fs::perms::owner_all);
  write_file("keep", "");
  { std::ofstream(socket_) << "not a socket"; }
  const std::string error = R"j({"Error":{"detail":"Address already in use (os error 98)"}})j";
  testing::FileOpenCounter attempts(socket_.parent_path(), "agent.sock.lock");
  EXPECT_EQ(start({"--approve", "--soft-key", "laptop", "--retry-delay-ms", "100"}, 1), error);
  ASSERT_TRUE(attempts.wait_for(3));
  harness_->stop();
  EXPECT_EQ(harness_->next_status(), std::nullopt);
  std::ifstream in(socket_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

}  // namespace
}  // namespace vorlind::e2e
