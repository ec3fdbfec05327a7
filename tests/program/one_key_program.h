// The real program over a store that holds one key, "laptop", made with the
// harness under a known PIN, with polkit approving every presence check: where
// a test that signs through the window starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {

class OneKeyProgramTest : public ::testing::Test {
 protected:
  static constexpr char kPolicyPin[] = "policy-pin-1";

  explicit OneKeyProgramTest(std::string pin = "246813") : pin_(std::move(pin)) {}

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
    polkit_ = std::make_unique<PolkitSession>(PolkitRule::Yes, presence_action_file());
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    auto set = session_.harness({"set-policy-pin", kPolicyPin});
    ASSERT_FALSE(set.contains("error")) << set.dump();
    auto created = session_.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", pin_});
    ASSERT_FALSE(created.contains("error")) << created.dump();
    std::ofstream(dir() / "laptop.pub") << created["result"]["public_key"].get<std::string>() << "\n";
    std::ofstream(dir() / "message.txt") << "sign me\n";
  }

  std::filesystem::path dir() const { return session_.home().root(); }

  // ssh-keygen signs message.txt with the key through the agent, in the
  // background; its standard error goes to ssh-keygen.err.
  std::unique_ptr<BackgroundProgram> start_signing() {
    std::filesystem::remove(dir() / "message.txt.sig");
    ProgramOptions client;
    client.env = session_.environment();
    return std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"ssh-keygen", "-Y", "sign", "-f", (dir() / "laptop.pub").string(), "-n", "file",
                                 (dir() / "message.txt").string()},
        client, dir() / "ssh-keygen.err");
  }

  // The prompt on show gets the key's PIN typed, as the user does; the
  // signer then ends well with its signature written.
  void type_pin_and_sign(PageDriver& user, BackgroundProgram& signer) {
    ASSERT_TRUE(user.page().wait_for(node("dialog", "Unlock key")))
        << user.page().describe() << session_.stderr_text() << read_file(dir() / "ssh-keygen.err");
    ASSERT_TRUE(user.type_into_focused(field("PIN"), pin_)) << user.page().describe() << session_.stderr_text();
    user.key("Return");
    ASSERT_TRUE(wait_until([&] { return !signer.running(); }, std::chrono::seconds(60)));
    const int status = signer.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir() / "ssh-keygen.err");
    EXPECT_TRUE(std::filesystem::exists(dir() / "message.txt.sig")) << session_.stderr_text();
  }

  const std::string pin_;
  ProgramSession session_{{.accessible = true}};
  std::unique_ptr<PolkitSession> polkit_;
};

}  // namespace vorlind::testing
