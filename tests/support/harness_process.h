#pragma once
// Starts vorlind-harness (tests/harness) in the background for end-to-end
// tests: collects the public-key lines it prints first, then lets the test
// read each published status and the events file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vorlind::testing {

class HarnessProcess {
 public:
  // `harness`: the executable; `arguments`: everything after "serve
  // --socket PATH --events FILE". Waits for the key lines (one per
  // --soft-key) but not for a status.
  HarnessProcess(const std::filesystem::path& harness, const std::filesystem::path& socket,
                 const std::filesystem::path& events, const std::vector<std::string>& arguments,
                 std::size_t key_count, const std::filesystem::path& stderr_file);
  ~HarnessProcess();

  const std::vector<std::string>& public_lines() const { return public_lines_; }
  // The next status JSON line on stdout.
  std::optional<std::string> next_status(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The events file's lines so far.
  std::vector<std::string> event_lines() const;
  // SIGTERM and wait.
  void stop();
  pid_t pid() const { return process_->pid(); }
  // Environment for clients: SSH_AUTH_SOCK pointing at the socket.
  std::map<std::string, std::string> client_env() const;

 private:
  std::filesystem::path socket_;
  std::filesystem::path events_;
  std::unique_ptr<BackgroundProgram> process_;
  std::vector<std::string> public_lines_;
};

}  // namespace vorlind::testing
