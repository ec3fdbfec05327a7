#pragma once
// Running real programs (OpenSSH tools, sshd, the harness) from tests:
// to completion with captured output, or in the background until stopped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorlind::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally (signal, timeout)
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Added to (or replacing in) the test's own environment.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::string input;  // written to its standard input, which is then closed
  // BackgroundProgram only: standard input is a pipe the test writes lines to
  // (write_line, close_input) instead of /dev/null.
  bool pipe_input = false;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{20000};  // killed after this
};

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A program running in the background with its standard output on a pipe
// (read line by line) and standard error appended to a file. Killed with
// SIGTERM (then SIGKILL) by pid on destruction.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {},
                    std::optional<std::filesystem::path> stderr_file = std::nullopt);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, waiting at most `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // With `pipe_input`: one line to its standard input (false when it no
  // longer reads), and the end of that input.
  bool write_line(const std::string& line);
  void close_input();
  bool running();
  // Waits for it to end by itself; the wait status, or nothing at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to 5 s, then SIGKILL; returns the wait status.
  int stop();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

// Polls `condition` every 20 ms until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vorlind::testing
