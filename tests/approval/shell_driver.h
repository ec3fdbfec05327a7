#pragma once
// Test-only: drives `vorlind-harness shell` through its standard input and
// output (one JSON object per line each way) and keeps every line it read, so
// a test can wait for an event and look back at what came before it.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace vorlind::approval_tests {

using Json = nlohmann::ordered_json;

class ShellDriver {
 public:
  // `argv`: the whole command line (a setpriv prefix, the harness, "shell",
  // options). `env`: added to this process's environment.
  ShellDriver(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& stderr_file)
      : process_(argv, testing::ProgramOptions{.env = env, .pipe_input = true}, stderr_file) {}
  ~ShellDriver() {
    close_input();
    // Keep reading meanwhile, so a full pipe cannot hold the harness up.
    wait_exit(std::chrono::seconds(10));
  }
  ShellDriver(const ShellDriver&) = delete;
  ShellDriver& operator=(const ShellDriver&) = delete;

  void send(const Json& line) {
    if (!process_.write_line(line.dump())) throw std::runtime_error("the shell harness no longer reads its input");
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

  // The harness's process (setpriv runs it in its own place).
  pid_t pid() const { return process_.pid(); }

  // Ends the input: the harness finishes and exits.
  void close_input() { process_.close_input(); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = process_.wait(std::chrono::milliseconds(0))) return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      // Keep reading, so a full pipe cannot hold the harness up.
      read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto text = process_.read_line(left);
    if (!text) return false;
    Json line = Json::parse(*text, nullptr, false);
    lines_.push_back(line.is_discarded() ? Json{{"unparsed", *text}} : line);
    return true;
  }

  testing::BackgroundProgram process_;
  int next_id_ = 0;
  std::vector<Json> lines_;
};

}  // namespace vorlind::approval_tests
