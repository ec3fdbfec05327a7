#pragma once
// A ShellApp that records what the shell asks of the application, in order,
// and answers window and exit requests as the test sets.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_app.h"

namespace vorlind::shell::testing {

class RecordingShellApp : public ShellApp {
 public:
  // What show/focus/exit answer (false: no window, or the loop has ended).
  bool window_answer = true;
  bool exit_answer = true;
  // What page_process_closed answers.
  bool page_closed = false;
  // What tray_shown answers.
  bool tray = true;

  // "show", "focus", "exit 0", "emit <event> <payload>", "task", "main".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The payload as the program sends it to the page: compact JSON, texts
  // that are not UTF-8 with U+FFFD.
  void emit(std::string_view event, const Json& payload) const override {
    record("emit " + std::string(event) + " " + payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  bool run_on_main(std::function<void()> task) const override {
    record("main");
    task();
    return true;
  }
  bool show_main_window() const override {
    record("show");
    return window_answer;
  }
  bool focus_main_window() const override {
    record("focus");
    return window_answer;
  }
  void spawn_task(std::function<void()> job) const override {
    record("task");
    job();
  }
  bool exit(int code) const override {
    record("exit " + std::to_string(code));
    return exit_answer;
  }
  bool page_process_closed() const override { return page_closed; }
  bool tray_shown() const override { return tray; }
  std::optional<std::filesystem::path> pick_folder(std::string, std::optional<std::filesystem::path>) const override {
    record("pick");
    return std::nullopt;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace vorlind::shell::testing
