/*
 * Runs the real program for tests inside an isolated home with its own swtpm, and, when asked, a
 * private desktop with a status-notifier watcher and an accessibility reader. environment() is the
 * base that every child gets. start launches the program in the background and waits until ssh-add
 * reaches its agent, while run_to_end runs it to completion. stop ends the program and its process
 * group; wait_exit and stop share the cached exit code. The window helpers drive the desktop
 * through xdotool and the desktop's display.
 */
#include "tests/program/program_session.h"

#include "tests/program/process_memory.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace vorlind::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string vorlind_program() { return VORLIND_PROGRAM; }
std::string vorlind_harness_program() { return VORLIND_HARNESS; }

// When run as root the program prints kRunningAsRootLine first, so expected standard error starts
// with that line only then.
std::string program_start_lines() { return ::geteuid() == 0 ? kRunningAsRootLine : ""; }

namespace {
// Follows the shell's convention: a normal exit gives its code and a signal gives 128 plus its
// number, so SIGKILL (9) gives 137; anything else gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

ProgramSession::ProgramSession(ProgramSessionOptions options)
    : launcher_(options.launcher),
      program_path_(options.program.empty() ? vorlind_program() : options.program),
      tray_(options.tray), tpm_(std::make_unique<Swtpm>()), home_(std::make_unique<IsolatedHome>()) {
  // Without a desktop no watcher or page is made, and ready() then needs only the TPM.
  if (options.desktop) {
    desktop_ = std::make_unique<DesktopSession>(options.accessible);
    // The watcher must own its name before the program builds its tray.
    if (desktop_->ready() && options.tray) {
      watcher_ = std::make_unique<FakeStatusNotifierWatcher>(desktop_->bus_address());
    }
    if (desktop_->ready() && options.accessible) page_ = std::make_unique<AccessiblePage>(desktop_->bus_address());
  }
}

// The program is stopped before the page, watcher and desktop it used are dismantled.
ProgramSession::~ProgramSession() {
  stop();
  page_.reset();
  watcher_.reset();
  desktop_.reset();
}

bool ProgramSession::ready() const {
  if (!tpm_) return false;
  if (!desktop_) return true;
  // Each part that was asked for must be ready; one not asked for, such as the watcher when tray
  // is false, is not checked.
  return desktop_->ready() && (!tray_ || (watcher_ && watcher_->ready())) && (!page_ || page_->ready());
}

fs::path ProgramSession::data_folder() const { return home_->data_home() / "Vorlind"; }
fs::path ProgramSession::metadata_path() const { return data_folder() / "keys.json"; }
fs::path ProgramSession::socket_path() const { return home_->runtime_dir() / "vorlind" / "agent.sock"; }
fs::path ProgramSession::stderr_path() const { return home_->root() / "vorlind.stderr"; }

std::map<std::string, std::string> ProgramSession::environment() const {
  std::map<std::string, std::string> env{
      {"HOME", home_->home().string()},
      {"XDG_DATA_HOME", home_->data_home().string()},
      {"XDG_STATE_HOME", home_->state_home().string()},
      {"XDG_CONFIG_HOME", (home_->root() / "config").string()},
      {"XDG_RUNTIME_DIR", home_->runtime_dir().string()},
      {"VORLIND_TCTI", tpm_->tcti()},
      {"SSH_AUTH_SOCK", socket_path().string()},
  };
  if (desktop_) {
    // The desktop's variables are added last and win over base ones of the same name.
    for (const auto& [name, value] : desktop_->environment()) env[name] = value;
  }
  return env;
}

ProgramOptions ProgramSession::program_options(const std::map<std::string, std::string>& extra,
                                               const std::vector<std::string>& unset) const {
  ProgramOptions options;
  options.env = environment();
  for (const auto& [name, value] : extra) options.env[name] = value;
  // An unset name leaves the map and is listed in unset_env, so an extra of the same name is
  // dropped too.
  for (const auto& name : unset) options.env.erase(name);
  options.unset_env = unset;
  if (!desktop_) {
    // No desktop of ours: none inherited from the test's environment either.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (!options.env.contains(name)) options.unset_env.push_back(name);
    }
  }
  return options;
}

void ProgramSession::launch(const std::map<std::string, std::string>& extra, const std::vector<std::string>& unset) {
  // Stops any earlier run first and forgets its exit code, so wait_exit reports this run.
  stop();
  exit_code_.reset();
  program_ = std::make_unique<BackgroundProgram>(program_argv(), program_options(extra, unset), stderr_path());
}

bool ProgramSession::start(const std::map<std::string, std::string>& extra, const std::vector<std::string>& unset,
                           std::chrono::milliseconds timeout) {
  launch(extra, unset);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // An early exit fails at once rather than waiting out the timeout; otherwise the agent is
    // polled every 50 ms.
    if (!running()) return false;
    if (agent_answers()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool ProgramSession::running() { return program_ && program_->running(); }

std::optional<std::string> ProgramSession::read_output_line(std::chrono::milliseconds timeout) {
  if (!program_) return std::nullopt;
  return program_->read_line(timeout);
}

pid_t ProgramSession::pid() const { return program_ ? program_->pid() : -1; }

std::optional<pid_t> ProgramSession::child_process(std::string_view name) const {
  if (!program_) return std::nullopt;
  for (pid_t process : process_tree(program_->pid())) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(process) + "/comm"), comm);
    // The first match in breadth-first order other than the program itself; the name is compared
    // as a prefix of comm.
    if (process != program_->pid() && comm.starts_with(name)) return process;
  }
  return std::nullopt;
}

// The kernel keeps the first 15 bytes of a process's name.
std::optional<pid_t> ProgramSession::web_process() const { return child_process("WebKitWebProces"); }

std::optional<pid_t> ProgramSession::network_process() const { return child_process("WebKitNetworkPr"); }

std::optional<pid_t> ProgramSession::window_process() const { return child_process("vorlind-window"); }

std::optional<int> ProgramSession::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (!program_) return std::nullopt;
  // On timeout the program is left running and nothing is cached.
  if (!wait_until([&] { return !program_->running(); }, timeout)) return std::nullopt;
  exit_code_ = exit_code_of(program_->stop());  // already reaped: answers the status
  return exit_code_;
}

void ProgramSession::stop() {
  if (!program_) return;
  bool was_running = program_->running();
  int status = program_->stop();
  // An exit code already cached by wait_exit is kept.
  if (!exit_code_) exit_code_ = exit_code_of(status);
  // Its web processes leave with it; anything else in its group is ended too.
  ::kill(-program_->pid(), SIGKILL);
  // flush_all is called only when the program was still running at this stop, not when it had
  // already ended.
  if (was_running) tpm_->flush_all();
}

std::string ProgramSession::stderr_text() const {
  std::ifstream in(stderr_path(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramRun ProgramSession::run_to_end(const std::map<std::string, std::string>& extra,
                                      const std::vector<std::string>& unset, std::chrono::milliseconds timeout) {
  ProgramOptions options = program_options(extra, unset);
  options.timeout = timeout;
  // Leaves program_ and the cached exit code untouched; this run is separate from any background
  // one.
  return run_program(program_argv(), options);
}

std::vector<std::string> ProgramSession::program_argv() const {
  // The launcher's words come first, so a launcher of {"a", "b"} gives {"a", "b", program}.
  std::vector<std::string> argv = launcher_;
  argv.push_back(program_path_);
  return argv;
}

ProgramRun ProgramSession::ssh_add(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ssh-add"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOptions options;
  // Only SSH_AUTH_SOCK is given and SSH_AGENT_PID is listed to be unset, so ssh-add talks to this
  // session's socket.
  options.env = {{"SSH_AUTH_SOCK", socket_path().string()}};
  options.unset_env = {"SSH_AGENT_PID"};
  options.timeout = 20s;
  return run_program(argv, options);
}

bool ProgramSession::agent_answers() {
  int code = ssh_add({"-l"}).exit_code;
  // ssh-add -l exits 0 when it lists keys and 1 when the agent holds none; both mean the agent
  // answered, while 2 means it could not be reached.
  return code == 0 || code == 1;
}

nlohmann::json ProgramSession::harness(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vorlind_harness_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOptions options;
  options.env = environment();
  options.timeout = 60s;
  auto run = run_program(argv, options);
  // Parsed without exceptions; output that is not JSON comes back as an object with an "error"
  // key, which callers test with contains("error").
  auto parsed = nlohmann::json::parse(run.out, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json{{"error", "no JSON from the harness: " + run.out + run.err}};
  return parsed;
}

std::string ProgramSession::xdotool(const std::vector<std::string>& args) {
  // Without a desktop nothing runs and the output is empty, which the search helpers read as no
  // window.
  if (!desktop_) return {};
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv, desktop_->environment());
}

std::optional<unsigned long> ProgramSession::main_window(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A do-while, so at least one search happens even with a zero timeout; the anchored pattern
  // needs the whole title to match.
  do {
    // xdotool's search ends without output when a window vanishes during
    // its walk: search again.
    std::istringstream lines(xdotool({"search", "--name", "^Oru_Vorlind$"}));
    unsigned long id = 0;
    if (lines >> id) return id;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

void ProgramSession::click(int x, int y) {
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

bool ProgramSession::window_viewable(unsigned long window) {
  return desktop_ && testing::window_viewable(desktop_->display(), window);
}

bool ProgramSession::wait_window_viewable(unsigned long window, bool viewable, std::chrono::milliseconds timeout) {
  return wait_until([&] { return window_viewable(window) == viewable; }, timeout);
}

bool ProgramSession::wait_main_window_viewable(bool viewable, std::chrono::milliseconds timeout) {
  auto on_screen = [&] {
    std::istringstream lines(xdotool({"search", "--onlyvisible", "--name", "^Oru_Vorlind$"}));
    unsigned long id = 0;
    return static_cast<bool>(lines >> id);
  };
  // xdotool's search also ends without output when a window vanishes during
  // its walk: "none" is believed when a second search says so too.
  return wait_until([&] { return viewable ? on_screen() : !on_screen() && !on_screen(); }, timeout);
}

bool ProgramSession::close_main_window() {
  std::istringstream lines(xdotool({"search", "--onlyvisible", "--name", "^Oru_Vorlind$"}));
  unsigned long id = 0;
  // False when no visible window is found, there is no desktop, or the close request fails.
  return lines >> id && desktop_ && request_window_close(desktop_->display(), id);
}

long ProgramSession::window_pid(unsigned long window) {
  std::istringstream out(xdotool({"getwindowpid", std::to_string(window)}));
  long pid = 0;
  out >> pid;
  return pid;
}

std::optional<unsigned long> ProgramSession::focused_window() {
  std::istringstream lines(xdotool({"getactivewindow"}));
  unsigned long id = 0;
  if (lines >> id) return id;
  return std::nullopt;
}

std::vector<TrayMenuEntry> ProgramSession::tray_menu(std::chrono::milliseconds timeout) {
  std::vector<TrayMenuEntry> menu;
  if (!watcher_) return menu;
  auto deadline = Clock::now() + timeout;
  // The deadline is taken before waiting for the item, so the menu polling gets only the time
  // left; the last menu read is returned, even with fewer than two entries.
  if (!watcher_->wait_for_item(timeout)) return menu;
  while (Clock::now() < deadline) {
    menu = watcher_->menu();
    if (menu.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  return menu;
}

}  // namespace vorlind::testing
