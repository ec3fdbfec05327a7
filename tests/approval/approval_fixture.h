#pragma once
// Shared set-up of the approval tests: swtpm, a policy PIN and one key that
// requires a PIN, `vorlind-harness shell` serving them, and ssh-keygen -Y
// sign/verify through its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/approval/shell_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/swtpm.h"

namespace vorlind::approval_tests {

namespace fs = std::filesystem;

inline constexpr const char* kPolicyPin = "policy-pin-1";
inline constexpr const char* kPin = "2468";
inline constexpr const char* kFileRequest = "SSH file/data signature in namespace \"file\"";

class ApprovalFixture : public testing::SwtpmTest {
 protected:
  // Commands run as this prefix (empty: as the test's own user).
  std::vector<std::string> run_as_;

  fs::path dir() { return home().root(); }
  fs::path socket() { return home().runtime_dir() / "vorlind" / "agent.sock"; }
  fs::path activity_log() { return home().data_home() / "Vorlind" / "activity.jsonl"; }

  std::vector<std::string> as_user(std::vector<std::string> argv) {
    argv.insert(argv.begin(), run_as_.begin(), run_as_.end());
    return argv;
  }

  // A store command of the harness; its JSON line.
  Json store(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VORLIND_HARNESS};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = testing::run_program(as_user(argv), {.timeout = std::chrono::seconds(120)});
    Json line = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << run.out << run.err;
    return line;
  }

  // The policy PIN and the key "laptop" (PIN required); its public line.
  std::string create_key() {
    Json set = store({"set-policy-pin", kPolicyPin});
    EXPECT_FALSE(set.contains("error")) << set.dump();
    Json created = store({"create", "--name", "laptop", "--pin", kPin, "--policy-pin", kPolicyPin});
    EXPECT_TRUE(created.contains("result")) << created.dump();
    public_line_ = created.value("result", Json::object()).value("public_key", "");
    return public_line_;
  }

  // Starts the shell and waits until its agent serves the socket.
  void start_shell(const std::vector<std::string>& options = {},
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{VORLIND_HARNESS, "shell", "--socket", socket().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    shell_ = std::make_unique<ShellDriver>(as_user(argv), env, dir() / "shell.err");
    auto running = shell_->wait_for([](const Json& line) {
      return line.value("event", "") == "agent-status" && line["payload"].contains("Running");
    });
    ASSERT_TRUE(running) << shell_log();
  }

  // The shell reads its input on a thread of its own: the script is in force
  // only once the shell has answered a sync sent after it. Without that wait,
  // a request signed right away can meet no presence yet and be denied
  // without the prompt the test waits for (seen on a loaded machine).
  void script_presence(bool available, const std::string& result = "verified") {
    shell_->send(Json{{"script", "presence"}, {"available", available}, {"result", result}});
    sync_shell();
  }

  // Waits until the shell has acted on every line sent before (and on the
  // tasks running then). Only the answer to this sync counts.
  void sync_shell() {
    const std::size_t from = shell_->lines().size();
    shell_->send(Json{{"script", "sync"}});
    EXPECT_TRUE(shell_->wait_for([](const Json& line) { return line.contains("synced"); }, from)) << shell_log();
  }

  // ssh-keygen -Y sign of `message` through the agent, in the background.
  std::unique_ptr<testing::BackgroundProgram> start_signing(const std::string& message = "hello\n") {
    const fs::path pub = dir() / "laptop.pub";
    std::ofstream(pub) << public_line_ << "\n";
    message_ = dir() / "message";
    std::ofstream(message_) << message;
    fs::remove(message_.string() + ".sig");
    testing::ProgramOptions options;
    options.env["SSH_AUTH_SOCK"] = socket().string();
    return std::make_unique<testing::BackgroundProgram>(
        as_user({"ssh-keygen", "-Y", "sign", "-f", pub.string(), "-n", "file", message_.string()}), options,
        dir() / "sign.err");
  }

  // The client's exit code once it has ended (-1 when killed or still running
  // after a minute).
  static int wait_client(testing::BackgroundProgram& client) {
    if (!testing::wait_until([&] { return !client.running(); }, std::chrono::seconds(60))) return -1;
    int status = client.stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool signature_verifies() {
    const fs::path signers = dir() / "allowed_signers";
    std::ofstream(signers) << "signer@example " << public_line_ << "\n";
    auto run = testing::run_program({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "signer@example",
                                     "-n", "file", "-s", message_.string() + ".sig"},
                                    {.input = testing::read_file(message_)});
    return run.exit_code == 0 && run.out.find("Good \"file\" signature") != std::string::npos;
  }

  // The result words of the sign entries in the activity log, oldest first.
  std::vector<std::string> sign_results() {
    std::vector<std::string> results;
    std::ifstream in(activity_log());
    for (std::string line; std::getline(in, line);) {
      Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("kind", "") == "sign") results.push_back(entry.value("result", ""));
    }
    return results;
  }

  std::string shell_log() { return testing::read_file(dir() / "shell.err"); }

  // The PIN prompt events the shell has sent so far (everything it wrote
  // before a sync point is read first).
  std::size_t prompt_events() {
    sync_shell();
    return shell_->events("pin-prompt").size() + shell_->events("pin-dismiss").size();
  }

  // The sign results once there are `count` of them (the agent records after
  // it has answered the client).
  std::vector<std::string> wait_sign_results(std::size_t count) {
    testing::wait_until([&] { return sign_results().size() >= count; }, std::chrono::seconds(30));
    return sign_results();
  }

  void TearDown() override {
    shell_.reset();
    // A client killed mid-request may leave objects in the TPM.
    tpm().flush_all();
    testing::SwtpmTest::TearDown();
  }

  std::unique_ptr<ShellDriver> shell_;
  std::string public_line_;
  fs::path message_;
};

}  // namespace vorlind::approval_tests
