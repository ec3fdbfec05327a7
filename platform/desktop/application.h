#pragma once
// The desktop application: the main window with the embedded page, the page
// bridge, the tray and the runtime services the shell builds on.
//
// Threads: GTK and WebKit are used only on the thread that calls run() (the
// main thread). Everything on AppHandle, WindowHandle and Responder may be used
// from any thread unless its comment says otherwise.
#include "platform/desktop/desktop_config.h"
#include "platform/desktop/runtime.h"
#include "util/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace vorlind::desktop {

using Json = nlohmann::ordered_json;

namespace detail {
struct AppCore;
struct ReplySlot;
}  // namespace detail

class AppHandle;

// One call of a program command from the page.
struct Invocation {
  std::string command;
  Json args;  // the JSON object of arguments (camelCase keys)
  std::string window_label;
};

// Answers one invocation, once: the first answer wins and later ones are
// ignored. Copies share the one reply. When the last copy goes away
// unanswered, the page's call is rejected rather than left waiting.
class Responder {
 public:
  void resolve(Json value) const;
  void reject(std::string message) const;

 private:
  friend struct detail::AppCore;
  explicit Responder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::ReplySlot> slot_;
};

// The program's command handler. Called on the main thread; it may answer at
// once or later from any thread.
using CommandDispatch = std::function<void(const AppHandle&, Invocation, Responder)>;

// Runs once on the main thread when the event loop starts; an error ends run().
using SetupStep = std::function<Result<void, std::string>(const AppHandle&)>;

// A handle on a window by its label; requests are carried out on the main
// thread. Each answers false when it could not be delivered (the loop ended).
// The configured window is made again by show and set_focus when it was
// destroyed.
class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  bool show() const;
  bool set_focus() const;
  bool hide() const;
  // Loads the window's page if it was ended or its process ended, without
  // showing the window.
  bool load_page() const;

 private:
  friend struct detail::AppCore;
  friend class AppHandle;
  WindowHandle(std::weak_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<detail::AppCore> core_;
  std::string label_;
};

class WindowEvent {
 public:
  // Destroyed: the window was destroyed from outside the program (its X
  // window went without a close request); it is made again when shown.
  enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Keeps the window for a close request (it is not destroyed).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// Called on the main thread for every event of every window.
using WindowEventHandler =
    std::function<void(const AppHandle&, const WindowHandle&, WindowEvent&)>;

// Called on the main thread after a page has registered a listener for
// `event`. Events emitted before that were dropped; the program may send again
// what the page still needs.
using ListenHandler = std::function<void(const AppHandle&, std::string_view event)>;

struct TrayMenuItem {
  std::string id;
  std::string label;  // shown as given: no mnemonics
};

struct TraySpec {
  std::vector<TrayMenuItem> items;
  RgbaImage icon;
  std::string tooltip;  // the tray item's title
  // Called on the main thread with the chosen item's id.
  std::function<void(const AppHandle&, std::string_view id)> on_menu;
};

struct FolderPickerOptions {
  std::string title;
  std::optional<std::filesystem::path> start;
};

class AppHandle {
 public:
  // Runs `task` on the main thread after the tasks posted before it; never
  // blocks. False when it can no longer be delivered (the loop has ended).
  bool run_on_main(std::function<void()> task) const;
  bool on_main_thread() const;

  // Sends an event to every page of the application (dropped silently when
  // the page is gone or nobody listens). Never blocks: events wait in an
  // outbox and reach the page in batches, in order, after the page has run
  // the batch before (DesktopConfig::events names the kinds that may be
  // dropped, oldest first, when too many wait).
  void emit(std::string_view event, const Json& payload) const;

  // Asks the event loop to end; run() then returns `code`. False when the
  // request cannot be delivered.
  bool exit(int code) const;

  // Whether the page's processes load the library that closes them to the
  // user's other programs: false until the first window made the web context,
  // and when the library's folder was not trusted.
  bool page_process_closed() const;

  // Whether the desktop shows the tray item: true until a tray is built,
  // then as its hosts come and go (tray_host.h). Main thread only.
  bool tray_shown() const;

  // The window with this label (the configured window always, open or not),
  // or nothing when there is none.
  std::optional<WindowHandle> window(std::string_view label) const;

  // Managed state registered with Application::manage, by its type.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // The asynchronous runtime, started on first use.
  Runtime& runtime() const;

  // Builds the tray item and keeps it until the application ends. Main thread only.
  Result<void, std::string> build_tray(TraySpec spec) const;

  // Shows a folder picker and waits for the user: the chosen folder, or
  // nothing. Must not be called on the main thread (it would wait for itself);
  // there it answers nothing at once.
  std::optional<std::filesystem::path> pick_folder(FolderPickerOptions options) const;

  // Puts text on the clipboard (the page's "plugin:clipboard-manager|write_text").
  bool write_clipboard_text(std::string text) const;

 private:
  friend class Application;
  friend struct detail::AppCore;
  explicit AppHandle(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::weak_ptr<detail::AppCore> core_;
};

class Application {
 public:
  explicit Application(DesktopConfig config, RuntimeOptions runtime = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  template <typename T>
  void manage(std::shared_ptr<T> state) {
    manage_erased(typeid(T), std::move(state));
  }
  void on_command(CommandDispatch dispatch);
  void on_setup(SetupStep setup);
  void on_window_event(WindowEventHandler handler);
  void on_listen(ListenHandler handler);

  AppHandle handle() const;

  // Initialises GTK, opens the window, runs the setup step and the event loop
  // on the calling thread until an exit request (closing or losing the window
  // does not end it). Answers the exit code, or the
  // error that prevented the application from running (GTK cannot start, the
  // window cannot be built, the setup step failed). Runs once.
  Result<int, std::string> run();

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace vorlind::desktop
