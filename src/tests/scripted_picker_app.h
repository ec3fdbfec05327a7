#pragma once
// A ShellApp for the policy commands' tests: the folder picker answers from a
// script and records what it was asked; everything else does nothing.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_app.h"

namespace vorlind::shell::testing {

class ScriptedPickerApp : public ShellApp {
 public:
  // One recorded pick_folder call, holding the title and start folder it was given.
  struct Pick {
    std::string title;
    std::optional<std::filesystem::path> start;
  };

  // With no answer given, every pick behaves as a cancelled dialog and returns nothing.
  explicit ScriptedPickerApp(std::optional<std::filesystem::path> answer = std::nullopt) : answer_(std::move(answer)) {}

  // Returns a copy taken under the lock, so the caller can inspect it while further picks keep
  // arriving.
  std::vector<Pick> picks() const {
    std::lock_guard lock(mutex_);
    return picks_;
  }

  void emit(std::string_view, const Json&) const override {}
  // Reports failure without ever calling the function, so code that depends on the main thread
  // sees a refusal.
  bool run_on_main(std::function<void()>) const override { return false; }
  bool show_main_window() const override { return false; }
  bool focus_main_window() const override { return false; }
  void spawn_task(std::function<void()> job) const override { job(); }
  bool exit(int) const override { return false; }
  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start) const override {
    std::lock_guard lock(mutex_);
    picks_.push_back({std::move(title), std::move(start)});
    return answer_;
  }

 private:
  std::optional<std::filesystem::path> answer_;
  mutable std::mutex mutex_;
  // Mutable because pick_folder is const but must still record the call.
  mutable std::vector<Pick> picks_;
};

}  // namespace vorlind::shell::testing
