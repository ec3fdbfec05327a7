// Logins against local sshd servers: the client binds the agent to the host
// key; strict keys sign only towards their pinned host, never through a
// forwarded agent.
#include "tests/agent/agent_e2e.h"
#include "tests/support/sshd.h"

namespace vorlind::e2e {
namespace {

class SshdLoginTest : public AgentE2ETest {
 protected:
  SshdLoginTest()
      : first_(dir() / "sshd1", {}), second_(dir() / "sshd2", {}) {
    known_hosts_ = write_file("known_hosts", first_.known_hosts_line() + "\n" + second_.known_hosts_line());
  }

  // ssh to a server with one agent key (the one in `public_file`).
  testing::ProgramRun ssh(const testing::LocalSshd& server, const fs::path& public_file,
                          const std::vector<std::string>& extra = {}, const std::string& command = "true") {
    std::vector<std::string> argv{"ssh"};
    for (const auto& option : testing::ssh_client_options(server, known_hosts_)) argv.push_back(option);
    argv.insert(argv.end(), {"-o", "IdentityFile=" + public_file.string(), "-o", "IdentitiesOnly=yes"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"root@127.0.0.1", command});
    return run(argv);
  }

  // Starts the harness with an advisory key and a strict key pinned to
  // `pinned`, and authorizes both on both servers.
  void start_with_keys(const testing::LocalSshd& pinned) {
    ASSERT_EQ(start({"--approve-pin", "1234", "--soft-key", "advisory", "--soft-key",
                     "strict:strict:" + pinned.host_key_fingerprint()},
                    2),
              running_status());
    advisory_pub_ = write_file("advisory.pub", harness_->public_lines()[0]);
    strict_pub_ = write_file("strict.pub", harness_->public_lines()[1]);
    first_.authorize(harness_->public_lines());
    second_.authorize(harness_->public_lines());
  }

  std::vector<std::string> sign_results() {
    std::vector<std::string> words;
    for (const auto& event : events()) {
      if (event["kind"] == "sign") words.push_back(event["result"]);
    }
    return words;
  }

  testing::LocalSshd first_;
  testing::LocalSshd second_;
  fs::path known_hosts_;
  fs::path advisory_pub_;
  fs::path strict_pub_;
};

TEST_F(SshdLoginTest, LoginBindsTheAgentToTheHostKey) {
  start_with_keys(first_);
  auto login = ssh(first_, advisory_pub_, {"-vv"}, "echo logged-in");
  ASSERT_EQ(login.exit_code, 0) << login.err << first_.log();
  EXPECT_EQ(login.out, "logged-in\n");
  EXPECT_NE(login.err.find("bound agent to hostkey"), std::string::npos) << login.err;
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok"}));
}

TEST_F(SshdLoginTest, StrictKeyLogsInOnlyWhereItIsPinned) {
  start_with_keys(first_);
  auto pinned = ssh(first_, strict_pub_);
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err << first_.log();
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok"}));

  auto elsewhere = ssh(second_, strict_pub_);
  EXPECT_NE(elsewhere.exit_code, 0);
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok", "unverified-destination"}));
}

// ssh -J: the login to the jump host and the one to the target each ask for
// the same key, the second right after the first.
TEST_F(SshdLoginTest, JumpHostAndTargetLogInWithOneKey) {
  start_with_keys(first_);
  // The jump host's ssh gets only -F from the outer one, not -o options.
  const fs::path config = write_file("ssh_config", "Host *\n"
                                                   "  UserKnownHostsFile " + known_hosts_.string() + "\n"
                                                   "  GlobalKnownHostsFile /dev/null\n"
                                                   "  StrictHostKeyChecking yes\n"
                                                   "  BatchMode yes\n"
                                                   "  ConnectTimeout 10\n"
                                                   "  IdentityFile " + advisory_pub_.string() + "\n"
                                                   "  IdentitiesOnly yes");
  auto login = run({"ssh", "-F", config.string(), "-J", "root@127.0.0.1:" + std::to_string(first_.port()), "-p",
                    std::to_string(second_.port()), "root@127.0.0.1", "echo target"});
  ASSERT_EQ(login.exit_code, 0) << login.err << harness_error();
  EXPECT_EQ(login.out, "target\n");
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok", "requested", "ok"}));
}

TEST_F(SshdLoginTest, ForwardedAgentRefusesTheStrictKeyOnTheSecondHop) {
  start_with_keys(second_);  // pinned to the host of the second hop
  std::string inner = "ssh";
  for (const auto& option : testing::ssh_client_options(second_, known_hosts_)) inner += " '" + option + "'";
  inner += " -o IdentityFile=" + strict_pub_.string() + " -o IdentitiesOnly=yes root@127.0.0.1 echo second-hop";
  auto hop = ssh(first_, advisory_pub_, {"-A"}, inner);
  EXPECT_EQ(hop.out.find("second-hop"), std::string::npos) << hop.out << hop.err;
  // First hop: the advisory key logs in; second hop: the strict key is refused.
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok", "unverified-destination"}));
}

// A first hop whose RSA host key cannot be bound: the forwarded connection
// must not pass for a direct one, so the strict key is refused on the second
// hop, while it still logs in to the same server directly.
TEST_F(SshdLoginTest, StrictKeyIsRefusedThroughAFirstHopThatCouldNotBeBound) {
  testing::LocalSshd rsa_hop(dir() / "sshd-rsa", {}, {}, "rsa");
  std::ofstream(known_hosts_, std::ios::app) << rsa_hop.known_hosts_line() << "\n";
  start_with_keys(second_);  // pinned to the host of the second hop
  rsa_hop.authorize(harness_->public_lines());
  std::string inner = "ssh";
  for (const auto& option : testing::ssh_client_options(second_, known_hosts_)) inner += " '" + option + "'";
  inner += " -o IdentityFile=" + strict_pub_.string() + " -o IdentitiesOnly=yes root@127.0.0.1 echo second-hop";
  auto hop = ssh(rsa_hop, advisory_pub_, {"-A"}, inner);
  EXPECT_EQ(hop.out.find("second-hop"), std::string::npos) << hop.out << hop.err;
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok", "unverified-destination"}));

  auto direct = ssh(second_, strict_pub_, {}, "echo direct");
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.out, "direct\n");
  EXPECT_EQ(sign_results(),
            (std::vector<std::string>{"requested", "ok", "unverified-destination", "requested", "ok"}));
}

}  // namespace
}  // namespace vorlind::e2e
