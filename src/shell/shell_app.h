#pragma once
// What the shell needs of the desktop application. The program implements it
// over platform/desktop's AppHandle (src/desktop/); tests use a fake, so the
// shell's logic runs without GTK.
//
// Every operation may be called from any thread and never blocks on the main
// thread, except pick_folder, which waits for the user (never call it on the
// main thread).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlind::shell {

using Json = nlohmann::ordered_json;

class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // Sends an event to every page; dropped silently when it cannot be delivered.
  virtual void emit(std::string_view event, const Json& payload) const = 0;

  // Runs `task` on the main thread after the tasks posted before it. False when
  // it can no longer be delivered (the loop has ended).
  virtual bool run_on_main(std::function<void()> task) const = 0;

  // Requests on the main window (label "main"); posted, not awaited. False when
  // there is no main window or the request cannot be delivered.
  virtual bool show_main_window() const = 0;
  virtual bool focus_main_window() const = 0;
  // Starts loading the main window's page when it was ended at rest, without
  // showing the window, so a prompt about to come is ready sooner.
  virtual bool load_main_page() const { return true; }

  // Runs `job` on a runtime thread that may block (the task commands, which
  // wait for the TPM or the folder picker); never on the main thread and never
  // on the thread that serves the agent socket.
  virtual void spawn_task(std::function<void()> job) const = 0;

  // Asks the event loop to end with `code`; false when it cannot be delivered.
  virtual bool exit(int code) const = 0;

  // The folder picker: blocks the calling (non-main) thread until the user
  // answers; nothing when cancelled or impossible.
  virtual std::optional<std::filesystem::path> pick_folder(
      std::string title, std::optional<std::filesystem::path> start) const = 0;

  // Whether the page's process is closed to the user's other programs (the
  // library that makes it so was given to it). False without a page.
  virtual bool page_process_closed() const { return false; }

  // Whether the desktop shows the tray item (a tray host is there); without
  // one, a hidden window comes back only through a new start of the
  // program. Asked on the main thread.
  virtual bool tray_shown() const { return true; }
};

}  // namespace vorlind::shell
