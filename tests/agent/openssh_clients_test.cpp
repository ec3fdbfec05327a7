// ssh-add and ssh-keygen -Y through the real accept loop.
#include "tests/agent/agent_e2e.h"
#include "tests/support/agent_client.h"

namespace vorlind::e2e {
namespace {

class OpenSshClientsTest : public AgentE2ETest {};

// Listing goes through both ssh-add forms: -l shows each key's name followed by "@vorlind" and its
// type, while -L must print the harness's public lines in the same order, each ending in a
// newline.
TEST_F(OpenSshClientsTest, SshAddListsTheKeysAsNameAtVorlind) {
  ASSERT_EQ(start({"--approve", "--soft-key", "laptop", "--soft-key", "work:strict"}, 2), running_status());
  auto listed = run({"ssh-add", "-l"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find(" laptop@vorlind (ECDSA)"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" work@vorlind (ECDSA)"), std::string::npos) << listed.out;
  auto lines = run({"ssh-add", "-L"});
  ASSERT_EQ(lines.exit_code, 0);
  EXPECT_EQ(lines.out, harness_->public_lines()[0] + "\n" + harness_->public_lines()[1] + "\n");

  // The two ssh-add runs give two list events; the first names the client's executable but no key,
  // since a list request concerns none.
  ASSERT_TRUE(wait_for_events(2));
  auto first = events()[0];
  EXPECT_EQ(first["kind"], "list");
  EXPECT_EQ(first["result"], "ok");
  EXPECT_EQ(first["client_executable"], "/usr/bin/ssh-add");
  EXPECT_TRUE(first["key_id"].is_null());

  // Changing the agent's keys is refused.
  EXPECT_NE(run({"ssh-add", "-D"}).exit_code, 0);
}

// The key file passed to ssh-keygen holds only the public line, so the private half must come from
// the agent.
TEST_F(OpenSshClientsTest, SshKeygenSignsThroughTheAgentAndTheSignatureVerifies) {
  ASSERT_EQ(start({"--approve-pin", "1234", "--soft-key", "signer"}, 1), running_status());
  const std::string public_line = harness_->public_lines()[0];
  auto public_file = write_file("signer.pub", public_line);
  auto message = write_file("message.txt", "release 1.0");
  auto signed_run = run({"ssh-keygen", "-Y", "sign", "-n", "file", "-f", public_file.string(), message.string()});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;

  // The allowed_signers line ties the principal signer@example to the agent's key; verify reads
  // the signed data from standard input.
  auto signers = write_file("allowed_signers", "signer@example " + public_line);
  testing::ProgramOptions options;
  options.input = "release 1.0\n";
  auto verified = run({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "signer@example", "-n", "file",
                       "-s", message.string() + ".sig"},
                      options);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(verified.out.find("Good \"file\" signature for signer@example"), std::string::npos) << verified.out;

  // ssh-keygen lists the agent's keys first, then asks for the signature.
  ASSERT_TRUE(wait_for_events(3));
  // Three events from one sign run: the list, then the sign request, then its outcome, which alone
  // carries the key name.
  EXPECT_EQ(results(), (std::vector<std::string>{"ok", "requested", "ok"}));
  auto recorded = events();
  EXPECT_EQ(recorded[0]["kind"], "list");
  EXPECT_EQ(recorded[1]["kind"], "sign");
  EXPECT_EQ(recorded[2]["kind"], "sign");
  EXPECT_EQ(recorded[2]["key_name"], "signer");
  EXPECT_EQ(recorded[2]["client_executable"], "/usr/bin/ssh-keygen");
}

TEST_F(OpenSshClientsTest, DeniedSignatureFails) {
  ASSERT_EQ(start({"--deny", "--soft-key", "signer"}, 1), running_status());
  auto public_file = write_file("signer.pub", harness_->public_lines()[0]);
  auto message = write_file("message.txt", "x");
  auto signed_run = run({"ssh-keygen", "-Y", "sign", "-n", "file", "-f", public_file.string(), message.string()});
  EXPECT_NE(signed_run.exit_code, 0);
  // Same three-step order as a successful signature, ending in "denied" instead of "ok".
  EXPECT_EQ(results(), (std::vector<std::string>{"ok", "requested", "denied"}));
}

// The agent serves at most 32 connections at once: a 33rd is closed unanswered and records no
// event, and freeing one slot lets clients in again.
TEST_F(OpenSshClientsTest, ThirtyThreeConnectionsLeaveTheLastWithoutReply) {
  ASSERT_EQ(start({"--approve", "--soft-key", "laptop"}, 1), running_status());
  std::vector<testing::AgentTestClient> held;
  // Each request is answered before the next connect, so all 32 are known to be accepted and
  // recorded.
  for (int i = 0; i < 32; ++i) {
    held.push_back(testing::AgentTestClient::connect(socket_.string()));
    ASSERT_TRUE(held.back().request(testing::identities_request()).has_value()) << i;
  }
  ASSERT_TRUE(wait_for_events(32));
  auto extra = testing::AgentTestClient::connect(socket_.string());
  extra.send_frame(testing::identities_request());
  EXPECT_TRUE(extra.closed_without_reply());
  EXPECT_EQ(events().size(), 32u);

  // Closing one held connection frees its slot; wait_until retries because the agent sees the
  // close only some time later.
  held.pop_back();
  EXPECT_TRUE(testing::wait_until([&] { return run({"ssh-add", "-l"}).exit_code == 0; }));
}

}  // namespace
}  // namespace vorlind::e2e
