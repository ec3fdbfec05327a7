#pragma once
// Shared set-up of the end-to-end agent tests: an isolated home, the harness
// on a socket in it, and OpenSSH tools pointed at that socket.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/harness_process.h"
#include "tests/support/temp_dir.h"

namespace vorlind::e2e {

namespace fs = std::filesystem;

class AgentE2ETest : public ::testing::Test {
 protected:
  // Starts the harness with these arguments (after the approval mode) and
  // waits for its first status line, which it returns.
  std::string start(const std::vector<std::string>& arguments, std::size_t key_count) {
    harness_ = std::make_unique<testing::HarnessProcess>(VORLIND_HARNESS_PATH, socket_, events_, arguments,
                                                         key_count, dir() / "harness.err");
    auto status = harness_->next_status();
    EXPECT_TRUE(status.has_value()) << harness_error();
    return status.value_or("");
  }

  std::string running_status() const {
    return R"({"Running":{"pipe":")" + socket_.string() + R"(","client_identity_policy":{"mode":"not-applicable"}}})";
  }

  testing::ProgramRun run(const std::vector<std::string>& argv, testing::ProgramOptions options = {}) {
    // An ssh login runs the user's shell start-up on the server, which can
    // take long on a loaded machine: allow far more than a login needs.
    options.timeout = std::max(options.timeout, std::chrono::milliseconds(90000));
    options.env["SSH_AUTH_SOCK"] = socket_.string();
    options.env["HOME"] = home_.home().string();
    if (!options.cwd) options.cwd = dir();
    return testing::run_program(argv, options);
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : harness_->event_lines()) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }
  std::vector<std::string> results() const {
    std::vector<std::string> words;
    for (const auto& event : events()) words.push_back(event["result"]);
    return words;
  }
  bool wait_for_events(std::size_t count) const {
    return testing::wait_until([&] { return harness_->event_lines().size() >= count; });
  }

  std::string harness_error() const {
    std::ifstream in(dir() / "harness.err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Writes a file (the public key line of a harness key, say) into the test folder.
  fs::path write_file(const std::string& name, const std::string& content) const {
    auto path = dir() / name;
    std::ofstream(path) << content << "\n";
    return path;
  }

  fs::path dir() const { return home_.root(); }

  testing::IsolatedHome home_;
  fs::path socket_ = home_.runtime_dir() / "vorlind" / "agent.sock";
  fs::path events_ = home_.root() / "events.jsonl";
  std::unique_ptr<testing::HarnessProcess> harness_;
};

}  // namespace vorlind::e2e
