#pragma once
// ShellApp over the desktop layer's application handle.
#include "platform/desktop/application.h"
#include "shell/shell_app.h"

namespace vorlind::program {

class DesktopShellApp final : public shell::ShellApp {
 public:
  explicit DesktopShellApp(desktop::AppHandle handle) : handle_(std::move(handle)) {}

  void emit(std::string_view event, const shell::Json& payload) const override;
  bool run_on_main(std::function<void()> task) const override;
  bool show_main_window() const override;
  bool focus_main_window() const override;
  bool load_main_page() const override;
  // On the runtime's blocking pool: never the main thread, never the agent's.
  void spawn_task(std::function<void()> job) const override;
  bool exit(int code) const override;
  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start) const override;
  bool page_process_closed() const override { return handle_.page_process_closed(); }
  bool tray_shown() const override { return handle_.tray_shown(); }

 private:
  desktop::AppHandle handle_;
};

}  // namespace vorlind::program
