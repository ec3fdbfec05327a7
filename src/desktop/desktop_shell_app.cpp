/*
 * Implements the shell's application interface by forwarding each call to the desktop layer's
 * application handle held in the object. Window operations look up the webview window labelled
 * "main" on every call. They return false when that window is absent or the operation itself
 * fails. Jobs passed to spawn_task go to the runtime's blocking pool.
 */
#include "desktop/desktop_shell_app.h"

namespace vorlind::program {

namespace {
// The webview window labelled "main".
std::optional<desktop::WindowHandle> main_window(const desktop::AppHandle& handle) { return handle.window("main"); }
}  // namespace

void DesktopShellApp::emit(std::string_view event, const shell::Json& payload) const { handle_.emit(event, payload); }

bool DesktopShellApp::run_on_main(std::function<void()> task) const { return handle_.run_on_main(std::move(task)); }

bool DesktopShellApp::show_main_window() const {
  auto window = main_window(handle_);
  // The && short-circuits, so show is attempted only when the lookup found the window.
  return window && window->show();
}

bool DesktopShellApp::focus_main_window() const {
  auto window = main_window(handle_);
  return window && window->set_focus();
}

bool DesktopShellApp::load_main_page() const {
  auto window = main_window(handle_);
  return window && window->load_page();
}

void DesktopShellApp::spawn_task(std::function<void()> job) const {
  handle_.runtime().spawn_blocking(std::move(job));
}

bool DesktopShellApp::exit(int code) const { return handle_.exit(code); }

std::optional<std::filesystem::path> DesktopShellApp::pick_folder(std::string title,
                                                                  std::optional<std::filesystem::path> start) const {
  return handle_.pick_folder(desktop::FolderPickerOptions{std::move(title), std::move(start)});
}

}  // namespace vorlind::program
