#pragma once
// Test-only: a private desktop per test (Xvfb on a display it picks itself,
// openbox, a D-Bus session bus), child processes with line-based pipes, and a
// small StatusNotifierWatcher on that bus that reads tray items back.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "tests/support/other_user.h"

namespace vorlind::testing {

using Environment = std::map<std::string, std::string>;

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the current environment plus
  // `overrides`. With `pipes`, standard input and output are connected to us;
  // otherwise output goes to `log` (or is discarded).
  // `descriptor_3`, when given, is passed to the child as its descriptor 3.
  ChildProcess(const std::vector<std::string>& argv, const Environment& overrides, bool pipes,
               const std::filesystem::path& log = {}, int descriptor_3 = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool write_line(const std::string& line);
  // The next line of standard output, or nothing at end of output or deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The exit code (128 + signal when killed), or nothing before the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void terminate();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a command to its end and answers its standard output ("" on failure).
std::string run_capture(const std::vector<std::string>& argv, const Environment& overrides,
                        int* exit_code = nullptr);

class DesktopSession {
 public:
  // With `accessible`, programs started with environment() publish their
  // windows on the session's accessibility bus (see accessible_page.h).
  // With `bus_user`, the session bus (and the accessibility bus it starts)
  // runs as that user, whose programs then use the desktop as their own;
  // this process still reaches both buses.
  explicit DesktopSession(bool accessible = false, std::optional<OtherUser> bus_user = std::nullopt);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ready() const { return !display_.empty() && !bus_address_.empty() && wm_ready_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // The session bus's daemon (a logout ends it with everything else).
  pid_t bus_pid() const { return bus_ ? bus_->pid() : -1; }
  // DISPLAY and the bus, plus settings that keep WebKit and GTK quiet and fast
  // on a virtual screen (accessibility off unless asked for).
  Environment environment() const;

 private:
  std::filesystem::path logs_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::unique_ptr<ChildProcess> bus_;
  std::string display_;
  std::string bus_address_;
  bool wm_ready_ = false;
  bool accessible_ = false;
};

// True when the X window is mapped and viewable.
bool window_viewable(const std::string& display, unsigned long window);
// Sends what a window manager sends when the user closes a window
// (WM_PROTOCOLS / WM_DELETE_WINDOW).
bool request_window_close(const std::string& display, unsigned long window);

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // as shown: dbusmenu mnemonic marks decoded
};

// Owns org.kde.StatusNotifierWatcher on the session's bus and records the
// items that register.
class FakeStatusNotifierWatcher {
 public:
  explicit FakeStatusNotifierWatcher(const std::string& bus_address);
  ~FakeStatusNotifierWatcher();
  bool ready() const { return connection_ != nullptr; }

  // Waits for the first item; its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_for_item(
      std::chrono::milliseconds timeout);
  std::optional<std::string> item_string_property(const std::string& name);
  std::vector<TrayMenuEntry> menu();
  bool click(int id);

 private:
  void serve(std::string bus_address);
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<std::pair<std::string, std::string>> items_;  // bus name, object path

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self);
};

// Decodes a dbusmenu label: "_x" marks a mnemonic, "__" is a literal "_".
std::string decode_mnemonic_label(const std::string& label);

}  // namespace vorlind::testing
