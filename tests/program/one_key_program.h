// The real program over a store that holds one key, "laptop", made with the
// harness under a known PIN, with polkit approving every presence check: where
// a test that signs through the window starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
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

  const std::string pin_;
  ProgramSession session_{{.accessible = true}};
  std::unique_ptr<PolkitSession> polkit_;
};

}  // namespace vorlind::testing
