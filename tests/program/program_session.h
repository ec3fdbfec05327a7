#pragma once
// Test-only: the real `vorlind` program in a world of its own. A session owns
// a swtpm, its own HOME and XDG folders (set in this process too, so tools
// run from the test see the same store), and optionally a private desktop
// (Xvfb, openbox, a session bus with a StatusNotifier watcher that reads the
// tray back). It starts the program, waits for its agent socket, and offers
// the peers the tests talk to it with: ssh-add, vorlind-harness store
// commands, xdotool and the tray.
//
//   ProgramSession session;                 // swtpm + desktop + folders
//   session.harness({"set-policy-pin", "policy-pin-1"});
//   ASSERT_TRUE(session.start());           // socket answers ssh-add -l
//   session.ssh_add({"-L"});
//   auto window = session.main_window();    // X window id
//   session.stop();
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/accessible_page.h"
#include "tests/desktop/desktop_session.h"
#include "tests/support/child_process.h"
#include "tests/support/swtpm.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {

struct ProgramSessionOptions {
  bool desktop = true;      // Xvfb + openbox + bus + tray watcher
  bool accessible = false;  // the window readable through page() (accessibility bus)
  bool tray = true;         // a StatusNotifier watcher with a host on the bus (tray() reads it)
  // A command the program is started through (its arguments, then the
  // program's path), e.g. setpriv with rights taken away.
  std::vector<std::string> launcher = {};
  // The program to start; empty for the one the build made.
  std::string program = {};
};

class ProgramSession {
 public:
  explicit ProgramSession(ProgramSessionOptions options = {});
  ~ProgramSession();
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // False when swtpm or the desktop did not come up.
  bool ready() const;

  // ---- Folders -------------------------------------------------------------
  const IsolatedHome& home() const { return *home_; }
  std::filesystem::path data_folder() const;    // $XDG_DATA_HOME/Vorlind
  std::filesystem::path metadata_path() const;  // data folder + "keys.json"
  std::filesystem::path socket_path() const;    // $XDG_RUNTIME_DIR/vorlind/agent.sock
  std::filesystem::path stderr_path() const;    // the program's standard error

  // ---- Environment ---------------------------------------------------------
  // What the program runs with: the folders, VORLIND_TCTI, the desktop's
  // DISPLAY and bus, SSH_AUTH_SOCK (for the tools).
  std::map<std::string, std::string> environment() const;
  Swtpm& tpm() { return *tpm_; }
  DesktopSession* desktop() { return desktop_.get(); }
  FakeStatusNotifierWatcher* tray() { return watcher_.get(); }

  // ---- The program ---------------------------------------------------------
  // Starts `vorlind` with environment() plus `extra` and without `unset`, then
  // waits until ssh-add -l on the socket gets an answer from it. False when
  // the program ended or the socket did not answer in time (the program
  // keeps running in that case; see running()).
  bool start(const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& unset = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts it without waiting for anything.
  void launch(const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& unset = {});
  bool running();
  pid_t pid() const;
  // The program's next line of standard output (nothing when it has none by
  // the deadline), e.g. the line that names the socket it serves.
  std::optional<std::string> read_output_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The program's web process (its page) and the page's network process,
  // found below it (under its window's process), and the process that shows
  // its window.
  std::optional<pid_t> web_process() const;
  std::optional<pid_t> network_process() const;
  std::optional<pid_t> window_process() const;
  // The exit code once it has ended (128 + signal when killed), or nothing
  // before the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM (then SIGKILL), and flushes what the killed process left in the
  // TPM (swtpm has no resource manager).
  void stop();
  std::string stderr_text() const;

  // Runs the program to its end (for start-up failures); its exit code and
  // output.
  ProgramRun run_to_end(const std::map<std::string, std::string>& extra = {},
                        const std::vector<std::string>& unset = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // ---- Peers -----------------------------------------------------------------
  // ssh-add with SSH_AUTH_SOCK set to the socket.
  ProgramRun ssh_add(const std::vector<std::string>& args);
  // True when an agent answers on the socket (ssh-add -l exits 0 or 1).
  bool agent_answers();
  // A vorlind-harness store command on the same store; its JSON line.
  nlohmann::json harness(const std::vector<std::string>& args);
  // xdotool on the session's display; its standard output.
  std::string xdotool(const std::vector<std::string>& args);
  // The program's main window ("Oru_Vorlind"), searched until the deadline.
  std::optional<unsigned long> main_window(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool window_viewable(unsigned long window);
  bool wait_window_viewable(unsigned long window, bool viewable,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The main window, whichever it is now: its process shows it anew after
  // it ended (at rest, after a crash), so a window found earlier may be gone.
  // True once a main window is on screen (or none is).
  bool wait_main_window_viewable(bool viewable, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Asks the main window on screen to close, as the window manager does.
  bool close_main_window();
  // The process that shows a window (its _NET_WM_PID); 0 when unknown.
  long window_pid(unsigned long window);
  // Clicks with the left button at a point of the screen, as a user does.
  void click(int x, int y);
  // The program's window as a screen reader sees it (sessions made with
  // `accessible` only; nullptr otherwise).
  AccessiblePage* page() { return page_.get(); }
  // The window that has the input focus (xdotool getwindowfocus).
  std::optional<unsigned long> focused_window();
  // The tray's menu as the watcher reads it, once it has its two items.
  std::vector<TrayMenuEntry> tray_menu(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // How the program is started: environment() plus `extra`, without `unset`.
  ProgramOptions program_options(const std::map<std::string, std::string>& extra,
                                 const std::vector<std::string>& unset) const;

  std::vector<std::string> program_argv() const;
  // The first process below the program whose name begins with `name`.
  std::optional<pid_t> child_process(std::string_view name) const;

  std::vector<std::string> launcher_;
  std::string program_path_;
  bool tray_ = true;
  std::unique_ptr<Swtpm> tpm_;
  std::unique_ptr<IsolatedHome> home_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<AccessiblePage> page_;
  std::unique_ptr<BackgroundProgram> program_;
  std::optional<int> exit_code_;
};

// Paths of the programs under test (set by the build).
std::string vorlind_program();
std::string vorlind_harness_program();

// What a program run as root says first on standard error: polkit approves
// root without asking, so the presence check protects nothing.
inline constexpr char kRunningAsRootLine[] =
    "running as root: the system's presence check approves root without asking; only each key's PIN protects its "
    "signatures\n";
// What the program writes on standard error at start before anything else:
// that line when these tests run as root (as they do on CI), else nothing.
std::string program_start_lines();

}  // namespace vorlind::testing
