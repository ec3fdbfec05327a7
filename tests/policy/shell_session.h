#pragma once
// Drives one `vorlind-harness shell` process line by line: sends page
// commands and scripts on its standard input and waits for the matching
// lines on its standard output, so a test can act while a command waits.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vorlind::testing {

class ShellSession {
 public:
  using Json = nlohmann::ordered_json;

  // `argv`: the command line (the harness, or setpriv ... harness) ending in
  // "shell" and its options. Standard error goes to `stderr_file`.
  ShellSession(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file,
               const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& unset_env = {});
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Sends {"cmd": name, "args": args, "id": N}; returns N.
  int send(const std::string& command, const Json& args = Json::object());
  void script(const Json& line);
  // The reply line with this id ({"id", "ok"} or {"id", "error"}).
  Json reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // send + reply.
  Json call(const std::string& command, const Json& args = Json::object());
  // The first line seen (earlier or later) that satisfies `match`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every line read so far.
  std::vector<Json> lines() const { return lines_; }
  // Closes standard input and waits for the harness to exit; its exit code.
  int finish();

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  BackgroundProgram process_;
  int next_id_ = 1;
  std::vector<Json> lines_;
};

}  // namespace vorlind::testing
