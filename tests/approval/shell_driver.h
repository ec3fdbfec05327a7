#pragma once
// Test-only: drives `vorlind-harness shell` through its standard input and
// output (one JSON object per line each way) and keeps every line it read, so
// a test can wait for an event and look back at what came before it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vorlind::approval_tests {

using Json = nlohmann::ordered_json;

class ShellDriver {
 public:
  // `argv`: the whole command line (a setpriv prefix, the harness, "shell",
  // options). `env`: added to this process's environment.
  ShellDriver(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& stderr_file) {
    ::signal(SIGPIPE, SIG_IGN);  // a harness that died fails the test, not the test process
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      auto equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : env) merged[name] = value;
    std::vector<std::string> env_list;
    for (const auto& [name, value] : merged) env_list.push_back(name + "=" + value);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers, env_pointers;
    for (auto& arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    for (auto& entry : env_list) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    const std::string err_path = stderr_file.string();

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::setpgid(0, 0);
      ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  ~ShellDriver() {
    close_input();
    if (!wait_exit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ShellDriver(const ShellDriver&) = delete;
  ShellDriver& operator=(const ShellDriver&) = delete;

  void send(const Json& line) {
    std::string text = line.dump() + "\n";
    if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("the shell harness no longer reads its input");
    }
  }

  // A page command; waits for its reply ({"ok":...} or {"error":...}).
  Json command(const std::string& name, Json args = Json::object()) {
    const int id = ++next_id_;
    send(Json{{"cmd", name}, {"args", std::move(args)}, {"id", id}});
    auto reply = wait_for([&](const Json& line) { return line.contains("id") && line["id"] == id; });
    return reply.value_or(Json{{"error", "no reply to " + name}});
  }

  // The first line from `from` on (an index into lines()) that matches, read
  // as needed until the deadline.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t index = from;; ++index) {
      while (index >= lines_.size()) {
        if (!read_line(deadline)) return std::nullopt;
      }
      if (match(lines_[index])) return lines_[index];
    }
  }
  std::optional<Json> wait_for_event(const std::string& name, std::size_t from = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_for([&](const Json& line) { return line.value("event", "") == name; }, from, timeout);
  }

  // Every line read so far, and the events among them with this name.
  const std::vector<Json>& lines() const { return lines_; }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& line : lines_) {
      if (line.value("event", "") == name) found.push_back(line["payload"]);
    }
    return found;
  }

  // Ends the input: the harness finishes and exits.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Keep reading, so a full pipe cannot hold the harness up.
      read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string text = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        Json line = Json::parse(text, nullptr, false);
        lines_.push_back(line.is_discarded() ? Json{{"unparsed", text}} : line);
        return true;
      }
      if (out_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poll_fd{out_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        ::close(out_);
        out_ = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 0;
  std::string pending_;
  std::vector<Json> lines_;
};

}  // namespace vorlind::approval_tests
