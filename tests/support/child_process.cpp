/*
 * Starts child programs with pipes on their standard streams, either running them to completion
 * (run_program) or leaving them in the background (BackgroundProgram). Both build argv and the
 * environment in the parent, fork, redirect descriptors and then call exec_child, which puts the
 * child in its own process group before exec. run_program serves stdin, stdout and stderr with one
 * poll loop under a single deadline. BackgroundProgram keeps the output pipe and a line buffer
 * across read_line calls, and its running, wait and stop methods share the reaped_ and status_
 * state.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vorlind::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the child's environment before fork (no allocation after it).
std::vector<std::string> child_environment(const ProgramOptions& options) {
  // Copies the parent environment into a map keyed by name, dropping entries without '='. Removals
  // happen before additions, so a name that is both unset and set ends up with the set value.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

// Adds the null entry that exec expects at the end; the pointers stay valid only while the strings
// vector is alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// Runs only in the forked child. Exit code 126 means the working folder could not be entered, and
// 127 means exec failed; setpgid makes the child lead its own group so a timeout can kill it and
// its descendants together.
[[noreturn]] void exec_child(std::vector<std::string>& argv, std::vector<std::string>& env,
                             const ProgramOptions& options) {
  if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
  ::setpgid(0, 0);
  auto args = pointers(argv);
  auto envp = pointers(env);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv_in, const ProgramOptions& options) {
  auto argv = argv_in;
  auto env = child_environment(options);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Every pipe end is close-on-exec; dup2 copies them onto 0, 1 and 2 without that flag, so the
  // program keeps only its standard streams.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    exec_child(argv, env, options);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, standard input is closed at once so the program sees end of file. Otherwise the
  // write end is made non-blocking so a full pipe cannot stall the output reads.
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  auto deadline = Clock::now() + options.timeout;
  bool timed_out = false;
  // Runs until stdout and stderr both reach end of file, which happens once the program and every
  // descendant holding them have closed them. A finished stream has fd -1, which poll ignores.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[3];
    int count = 0;
    for (int i = 0; i < 2; ++i) polls[count++] = {fds[i], POLLIN, 0};
    polls[count++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // An interrupted poll goes round again; any other poll error ends collection early.
    if (::poll(polls, count, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && polls[i].revents) {
        char buffer[8192];
        // A read of 0 is end of file. An error other than EINTR also drops that stream, while
        // EINTR keeps it for the next round.
        ssize_t got = ::read(fds[i], buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    if (in_fd >= 0 && polls[2].revents) {
      ssize_t put = ::write(in_fd, options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A write error other than EAGAIN or EINTR counts as if all input was written, so standard
      // input is closed and the write is not retried.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  for (int fd : fds) if (fd >= 0) ::close(fd);
  // Kills the whole process group first, then the pid itself; a timed-out run reports -1 even if
  // the program had already exited normally.
  if (timed_out) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: exit(3) gives 3, while death by a signal or any timeout gives -1.
  run.exit_code = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv_in, const ProgramOptions& options,
                                     std::optional<std::filesystem::path> stderr_file) {
  auto argv = argv_in;
  auto env = child_environment(options);
  int out_pipe[2];
  int in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (options.pipe_input && ::pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  // A program that has stopped reading fails write_line, not the test process.
  if (options.pipe_input) ::signal(SIGPIPE, SIG_IGN);
  std::string err_path = stderr_file ? stderr_file->string() : "/dev/null";
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = options.pipe_input ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    // Standard error is appended to the file, which is created with mode 0600 if needed; if the
    // open fails, the child keeps the test's own stderr.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    if (err >= 0) ::dup2(err, 2);
    exec_child(argv, env, options);
  }
  ::close(out_pipe[1]);
  out_fd_ = out_pipe[0];
  if (options.pipe_input) {
    ::close(in_pipe[0]);
    in_fd_ = in_pipe[1];
  }
}

BackgroundProgram::~BackgroundProgram() {
  // Input is closed before stop so a program that ends at end of input can exit by itself during
  // the SIGTERM grace period.
  close_input();
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Retries short writes until the line and its newline are fully written. A zero or failed write
// returns false, and so does a call without an input pipe.
bool BackgroundProgram::write_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t written = 0;
  while (in_fd_ >= 0 && written < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return in_fd_ >= 0;
}

void BackgroundProgram::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Bytes after the last newline stay in pending_ for later calls. A final piece of text with no
// newline is never returned; once the output ends, calls return nothing.
std::optional<std::string> BackgroundProgram::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd poll_fd{out_fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
}

// Does not block. status_ is filled only when waitpid reaps the child, and after that the answer
// stays false without calling waitpid again.
bool BackgroundProgram::running() {
  if (reaped_ || pid_ <= 0) return false;
  pid_t done = ::waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

// The value is the raw wait status, to be decoded with WIFEXITED and its companions, not an exit
// code.
std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

int BackgroundProgram::stop() {
  // If the child was already reaped or never started, the stored status is returned without
  // sending a signal.
  if (pid_ <= 0 || reaped_) return status_;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
  return status_;
}

// The condition is tried at least once, even with a zero timeout, and a check made after the last
// sleep still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorlind::testing
