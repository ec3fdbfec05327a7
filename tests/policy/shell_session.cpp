#include "tests/policy/shell_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>

extern char** environ;

namespace vorlind::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (auto equals = text.find('='); equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : unset) env.erase(name);
  for (const auto& [name, value] : set) env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

ShellSession::ShellSession(const std::vector<std::string>& argv_in, const std::filesystem::path& stderr_file,
                           const std::map<std::string, std::string>& env_set,
                           const std::vector<std::string>& unset_env) {
  auto argv = argv_in;
  auto env = environment(env_set, unset_env);
  auto args = pointers(argv);
  auto envp = pointers(env);
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::setpgid(0, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_fd >= 0) ::close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
}

ShellSession::~ShellSession() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(20000);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

int ShellSession::send(const std::string& command, const Json& args) {
  const int id = next_id_++;
  script(Json{{"cmd", command}, {"args", args}, {"id", id}});
  return id;
}

void ShellSession::script(const Json& line) {
  std::string text = line.dump() + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the harness no longer reads its input";
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

ShellSession::Json ShellSession::reply(int id, std::chrono::milliseconds timeout) {
  auto line = wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout);
  if (!line) {
    ADD_FAILURE() << "no reply for command " << id;
    return Json{{"error", "<no reply>"}};
  }
  return *line;
}

ShellSession::Json ShellSession::call(const std::string& command, const Json& args) { return reply(send(command, args)); }

std::optional<ShellSession::Json> ShellSession::wait_for(const std::function<bool(const Json&)>& match,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

bool ShellSession::read_more(Clock::time_point deadline) {
  const std::size_t before = lines_.size();
  while (lines_.size() == before) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return false;
    pollfd poll_fd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      Json line = Json::parse(text, nullptr, false);
      if (line.is_discarded()) line = Json{{"unparsed", text}};
      lines_.push_back(std::move(line));
    }
  }
  return true;
}

int ShellSession::finish() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  // Drain the output so the harness never blocks on a full pipe.
  while (read_more(Clock::now() + std::chrono::seconds(60))) {
  }
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return exit_code_;
}

}  // namespace vorlind::testing
