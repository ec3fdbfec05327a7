// scripts/run as a new user meets it: started by a non-root user with a home
// and XDG folders of its own, under a private desktop whose session bus that
// user owns (Xvfb, openbox, the accessibility bus), with polkitd on a private
// system bus that approves the presence check, and no hardware TPM, so the
// script starts its simulated TPM. The script runs the program CTest built
// (VORLIND_BUILD_DIR, a folder the user cannot write to).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/desktop/accessible_page.h"
#include "tests/desktop/desktop_session.h"
#include "tests/program/page_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/other_user.h"
#include "tests/support/polkit_session.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kKeyPin[] = "482916";
constexpr char kRootLine[] =
    "scripts/run: running as root: the system's presence check approves root without asking; only each key's PIN "
    "protects its signatures";
const std::string kExportLine = "export SSH_AUTH_SOCK=";

// A process's arguments (none once it is gone).
std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Processes of the program `name` with an argument that contains `text`.
std::vector<pid_t> processes(const std::string& name, const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    const auto args = command_line(pid);
    if (args.empty() || fs::path(args[0]).filename() != name) continue;
    if (std::ranges::any_of(args, [&](const std::string& arg) { return arg.find(text) != std::string::npos; })) {
      found.push_back(pid);
    }
  }
  return found;
}

// Processes of the program `name` whose environment holds `entry`
// ("NAME=value").
std::vector<pid_t> processes_with_environment(const std::string& name, const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& dir : fs::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(dir.path().filename().c_str());
    if (pid <= 0 || read_file(dir.path() / "comm") != name + "\n") continue;
    const std::string environment = read_file(dir.path() / "environ");
    if (environment.starts_with(entry + '\0') || environment.find('\0' + entry + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// The processes in a process group: what a terminal's Ctrl-C reaches when
// that group runs in the foreground.
std::vector<pid_t> process_group(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& dir : fs::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(dir.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = read_file(dir.path() / "stat");
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group) members.push_back(pid);
  }
  return members;
}

// The simulated TPM serving a state folder: its pid and where it serves, as
// its command line says: a Unix socket (the control channel at the socket +
// ".ctrl") or a TCP port (the control channel at the next port).
struct Simulator {
  pid_t pid = -1;
  fs::path socket;
  std::string port;
  std::string tcti() const {
    return socket.empty() ? "swtpm:host=127.0.0.1,port=" + port : "swtpm:path=" + socket.string();
  }
};

std::optional<Simulator> simulator_of(const fs::path& state) {
  const auto pids = processes("swtpm", "dir=" + state.string());
  if (pids.size() != 1) return std::nullopt;
  Simulator simulator{pids[0], {}, {}};
  const auto args = command_line(pids[0]);
  auto option = [](const std::string& list, const std::string& name) {
    const auto at = list.find(name + "=");
    if (at == std::string::npos) return std::string();
    const auto value = list.substr(at + name.size() + 1);
    return value.substr(0, value.find(','));
  };
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--server") continue;
    simulator.socket = option(args[i + 1], "path");
    simulator.port = option(args[i + 1], "port");
  }
  return simulator;
}

// The TPM's variable properties ("TPM2_PT_LOCKOUT_COUNTER" -> 0, ...), read
// over a connection of this (root) process.
std::map<std::string, std::uint64_t> tpm_properties(const Simulator& simulator) {
  auto run = run_program({"tpm2_getcap", "-T", simulator.tcti(), "properties-variable"});
  std::map<std::string, std::uint64_t> properties;
  std::istringstream lines(run.out);
  for (std::string name, value; lines >> name >> value;) {
    if (name.starts_with("TPM2_PT_") && name.ends_with(":")) {
      properties[name.substr(0, name.size() - 1)] = std::strtoull(value.c_str(), nullptr, 0);
    }
  }
  return properties;
}

// Dictionary-attack settings: failures allowed, seconds until one is
// forgiven, seconds of lockout after a failed lockout authorization.
struct LockoutSettings {
  std::uint64_t max_tries = 0;
  std::uint64_t recovery = 0;
  std::uint64_t lockout_recovery = 0;
  bool operator==(const LockoutSettings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LockoutSettings& s) {
  return out << s.max_tries << " tries, " << s.recovery << " s, " << s.lockout_recovery << " s";
}

LockoutSettings lockout_settings(const Simulator& simulator) {
  auto properties = tpm_properties(simulator);
  return {properties["TPM2_PT_MAX_AUTH_FAIL"], properties["TPM2_PT_LOCKOUT_INTERVAL"],
          properties["TPM2_PT_LOCKOUT_RECOVERY"]};
}

void set_lockout_settings(const Simulator& simulator, const LockoutSettings& settings) {
  auto run = run_program({"tpm2_dictionarylockout", "-T", simulator.tcti(), "-s", "-n",
                          std::to_string(settings.max_tries), "-t", std::to_string(settings.recovery), "-l",
                          std::to_string(settings.lockout_recovery)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Where the user who runs the script lives, and how the script is run.
class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests make a second user and run a private polkitd";
    user_ = ensure_other_user();
    ASSERT_FALSE(HasFailure());
    user_.take(home_.root());
    desktop_ = std::make_unique<DesktopSession>(true, user_);
    ASSERT_TRUE(desktop_->ready()) << "Xvfb, openbox or the session bus did not start";
    page_ = std::make_unique<AccessiblePage>(desktop_->bus_address(), "vorlind", user_.run_as());
    ASSERT_TRUE(page_->ready()) << "the accessibility bus did not start";
    polkit_ = std::make_unique<PolkitSession>(PolkitRule::Yes, presence_action_file());
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    // What a user without sudo has root do once (the README's command).
    auto installed = run_program({"install", "-D", "-m", "0644", presence_action_file().string(),
                                  "/usr/share/polkit-1/actions/io.vorlind.agent.sign.policy"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }

  void TearDown() override {
    end_run();
    // A failed test may leave the program or the simulator of its own
    // folders behind.
    for (pid_t pid : processes_with_environment("vorlind", "HOME=" + home_.home().string())) {
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : processes("swtpm", home_.root().string())) ::kill(pid, SIGKILL);
  }

  fs::path state_folder() const { return home_.state_home() / "io.vorlind.agent" / "swtpm"; }

  // The environment of a user at this desktop.
  ProgramOptions user_options(std::chrono::milliseconds timeout = 20s) const {
    ProgramOptions options;
    options.env = desktop_->environment();
    options.env["HOME"] = home_.home().string();
    options.env["XDG_DATA_HOME"] = home_.data_home().string();
    options.env["XDG_STATE_HOME"] = home_.state_home().string();
    options.env["XDG_CONFIG_HOME"] = (home_.root() / "config").string();
    options.env["XDG_RUNTIME_DIR"] = home_.runtime_dir().string();
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = polkit_->bus_address();
    options.env["VORLIND_BUILD_DIR"] = build_dir_.value_or(VORLIND_BUILD_TREE);
    options.unset_env = {"WAYLAND_DISPLAY", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "VORLIND_TCTI", "TPM2TOOLS_TCTI",
                         "SUDO_USER"};
    if (!with_runtime_dir_) {
      options.env.erase("XDG_RUNTIME_DIR");
      options.unset_env.push_back("XDG_RUNTIME_DIR");
    }
    options.timeout = timeout;
    return options;
  }

  std::vector<std::string> as_user(std::vector<std::string> command) const {
    std::vector<std::string> argv = user_.run_as();
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Starts scripts/run as the user, as from a terminal (in a process group of
  // its own), and waits for the line that points SSH clients at the agent;
  // the socket it names.
  // `through`: a command line that runs the rest (the script as the user).
  // `tray`: a tray host on the desktop.
  std::optional<fs::path> start_run(const std::vector<std::string>& through = {}, bool tray = true) {
    end_run();
    // The tray's host must be there before the program builds its tray; the
    // last one first gives its bus name up.
    watcher_.reset();
    if (tray) watcher_ = std::make_unique<FakeStatusNotifierWatcher>(desktop_->bus_address());
    ++runs_;
    std::vector<std::string> argv = through;
    for (auto& arg : as_user({VORLIND_RUN_SCRIPT})) argv.push_back(std::move(arg));
    run_ = std::make_unique<BackgroundProgram>(argv, user_options(), run_stderr());
    output_.clear();
    while (auto line = run_->read_line(120s)) {
      output_ += *line + "\n";
      if (line->starts_with(kExportLine)) return fs::path(line->substr(kExportLine.size()));
    }
    return std::nullopt;
  }

  fs::path run_stderr() const { return home_.root() / ("run-" + std::to_string(runs_) + ".stderr"); }
  std::string run_report() const { return "output:\n" + output_ + "stderr:\n" + read_file(run_stderr()); }

  // The script's exit code once it has ended by itself.
  std::optional<int> wait_run(std::chrono::milliseconds timeout = 60s) {
    auto status = run_->wait(timeout);
    if (!status) return std::nullopt;
    return exit_code_of(*status);
  }

  // Ends a script still running as SIGTERM does, leaving it the time to end
  // what it started.
  void end_run() {
    if (!run_) return;
    if (run_->running()) {
      ::kill(run_->pid(), SIGTERM);
      run_->wait(60s);
    }
    run_->stop();
    run_.reset();
  }

  std::string xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, desktop_->environment());
  }

  PageDriver page_user() {
    return PageDriver(*page_, [this](const std::vector<std::string>& args) { return xdotool(args); });
  }

  // The tray's "Quit (stops SSH agent)", as a user picks it.
  void quit_from_tray() {
    ASSERT_TRUE(watcher_->wait_for_item(60s)) << run_report();
    std::vector<TrayMenuEntry> menu;
    ASSERT_TRUE(wait_until([&] { return (menu = watcher_->menu()).size() >= 2; }, 60s)) << run_report();
    ASSERT_EQ(menu[1].label, "Quit (stops SSH agent)");
    watcher_->click(menu[1].id);  // the reply may be lost as the program ends
  }

  // The policy PIN chosen and a key made in the window, as a new user does;
  // the key's public line.
  std::string create_key_in_window(const fs::path& socket) {
    PageDriver user = page_user();
    AccessiblePage& page = user.page();
    EXPECT_TRUE(page.wait_for(node("dialog", "Trust the current key policy?"))) << page.describe();
    EXPECT_TRUE(user.fill(field("CHOOSE A GLOBAL POLICY PIN (min 8 characters)"), kPolicyPin)) << page.describe();
    EXPECT_TRUE(user.fill_next(field("CONFIRM POLICY PIN"), kPolicyPin)) << page.describe();
    EXPECT_TRUE(user.click(button("Set policy PIN, trust, and seal"))) << page.describe();
    EXPECT_TRUE(page.wait_gone(node("dialog", "Trust the current key policy?"))) << page.describe();
    EXPECT_TRUE(user.click(button("New Key"))) << page.describe();
    EXPECT_TRUE(user.fill(field("NAME"), "laptop")) << page.describe();
    EXPECT_TRUE(user.fill(field("CHOOSE A PIN (min 4 characters)"), kKeyPin)) << page.describe();
    EXPECT_TRUE(user.fill_next(field("CONFIRM PIN"), kKeyPin)) << page.describe();
    EXPECT_TRUE(user.click(button("Create in TPM"))) << page.describe();
    EXPECT_TRUE(page.wait_for(node("dialog", "Confirm policy change"))) << page.describe();
    EXPECT_TRUE(user.fill(field("POLICY PIN"), kPolicyPin)) << page.describe();
    EXPECT_TRUE(user.click(button("Confirm change"))) << page.describe();
    ProgramRun listed;
    wait_until([&] { return (listed = ssh_add(socket, {"-L"})).exit_code == 0; }, 60s);
    EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err << run_report();
    return listed.out;
  }

  ProgramRun ssh_add(const fs::path& socket, std::vector<std::string> args) const {
    args.insert(args.begin(), "ssh-add");
    ProgramOptions options = user_options();
    options.env["SSH_AUTH_SOCK"] = socket.string();
    return run_program(as_user(args), options);
  }

  // One signature by the key: ssh-keygen asks the agent, polkit approves,
  // the window asks for the key's PIN and the user types it.
  void sign_once(const fs::path& socket, const fs::path& public_key) {
    const fs::path data = home_.home() / ("message-" + std::to_string(runs_));
    std::ofstream(data) << "signed after start " << runs_ << "\n";
    ProgramOptions options = user_options();
    options.env["SSH_AUTH_SOCK"] = socket.string();
    BackgroundProgram signer(as_user({"ssh-keygen", "-Y", "sign", "-f", public_key.string(), "-n", "file",
                                      data.string()}),
                             options, home_.root() / "ssh-keygen.stderr");
    PageDriver user = page_user();
    ASSERT_TRUE(user.page().wait_for(node("dialog", "Unlock key"))) << user.page().describe() << run_report();
    ASSERT_TRUE(user.type_into_focused(field("PIN"), kKeyPin)) << user.page().describe();
    user.key("Return");
    auto status = signer.wait(60s);
    ASSERT_TRUE(status) << "ssh-keygen still waits for its signature";
    EXPECT_EQ(exit_code_of(*status), 0) << read_file(home_.root() / "ssh-keygen.stderr") << run_report();
    EXPECT_TRUE(fs::exists(data.string() + ".sig"));
  }

  IsolatedHome home_;
  OtherUser user_;
  // The user's session has an XDG_RUNTIME_DIR.
  bool with_runtime_dir_ = true;
  // The build folder the script is given, when not CTest's.
  std::optional<std::string> build_dir_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<AccessiblePage> page_;
  std::unique_ptr<PolkitSession> polkit_;
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<BackgroundProgram> run_;
  std::string output_;
  int runs_ = 0;
};

// Every start and stop of the simulated TPM is what a machine's TPM sees at
// boot and shutdown: the next start never counts a failed authorization, so
// restarts never lock the keys. Five ends through the tray's Quit and one
// through Ctrl-C; each start then finds the lockout counter at 0. A new
// simulator, and one that still has swtpm's own settings, get those of a
// typical PC TPM; settings someone chose are kept.
TEST_F(RunScriptTest, RestartsThroughQuitOrCtrlCNeverCountAsFailedAuthorizations) {
  const LockoutSettings pc{32, 600, 86400};
  const LockoutSettings swtpm_own{3, 1000, 1000};
  const LockoutSettings chosen{10, 300, 3600};
  const fs::path public_key = home_.home() / "laptop.pub";
  constexpr int kInterrupted = 6;
  constexpr int kStarts = 7;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto socket = start_run();
    ASSERT_TRUE(socket) << run_report();
    auto simulator = simulator_of(state_folder());
    ASSERT_TRUE(simulator) << "no simulated TPM serves " << state_folder() << "\n" << run_report();
    EXPECT_EQ(tpm_properties(*simulator)["TPM2_PT_LOCKOUT_COUNTER"], 0u);

    switch (start) {
      case 1: {
        EXPECT_EQ(lockout_settings(*simulator), pc);
        std::string line = create_key_in_window(*socket);
        ASSERT_FALSE(line.empty());
        std::ofstream(public_key) << line;
        // The page never calls a simulator hardware.
        EXPECT_TRUE(page_->wait_for(node_containing("Software keys, testing only"))) << page_->describe();
        break;
      }
      case 2:
        ASSERT_NO_FATAL_FAILURE(set_lockout_settings(*simulator, swtpm_own));
        break;
      case 3:
        EXPECT_EQ(lockout_settings(*simulator), pc);
        ASSERT_NO_FATAL_FAILURE(set_lockout_settings(*simulator, chosen));
        break;
      case 4:
        EXPECT_EQ(lockout_settings(*simulator), chosen);
        break;
      default:
        break;
    }
    if (start < kStarts) {
      ASSERT_NO_FATAL_FAILURE(sign_once(*socket, public_key));
    }

    if (start == kInterrupted) {
      // Ctrl-C in the terminal: SIGINT to the script's process group. It
      // reaches the script alone, which ends the program; none of the
      // program's processes sees it and fails on its own (WebKit's helper
      // processes did, and the program then aborted or reloaded its page).
      EXPECT_EQ(process_group(run_->pid()), std::vector<pid_t>{run_->pid()});
      ASSERT_EQ(::kill(-run_->pid(), SIGINT), 0);
      EXPECT_EQ(wait_run(), 130) << run_report();
      EXPECT_EQ(read_file(run_stderr()).find("ERROR"), std::string::npos) << run_report();
      EXPECT_EQ(read_file(run_stderr()).find("stopped"), std::string::npos) << run_report();
    } else {
      ASSERT_NO_FATAL_FAILURE(quit_from_tray());
      EXPECT_EQ(wait_run(), 0) << run_report();
    }
    // The script has stopped the simulator and removed its sockets.
    EXPECT_TRUE(processes("swtpm", state_folder().string()).empty());
    EXPECT_FALSE(fs::exists(simulator->socket.parent_path()));
    EXPECT_EQ(read_file(run_stderr()).find("could not"), std::string::npos) << run_report();
  }
}

// On a desktop that shows no tray, the script does not say the program runs
// in the tray: it says how the window comes back once closed.
TEST_F(RunScriptTest, WithoutATrayItSaysHowTheWindowComesBack) {
  for (bool tray : {false, true}) {
    auto socket = start_run({}, tray);
    ASSERT_TRUE(socket) << run_report();
    const bool told = output_.find("scripts/run: Vorlind is running. This desktop shows no tray: once its window is "
                                   "closed, run scripts/run again to bring it back (Ctrl-C here quits).") !=
                      std::string::npos;
    EXPECT_EQ(told, !tray) << run_report();
    EXPECT_EQ(output_.find("running in the tray") != std::string::npos, tray) << run_report();
    end_run();
  }
}

// No other local user can reach the simulated TPM: it listens on no TCP
// port, and its Unix sockets sit in a folder that only its user may enter,
// so another user can neither read it, lock it, clear it nor stop it.
TEST_F(RunScriptTest, TheSimulatedTpmServesOnlyItsUser) {
  auto socket = start_run();
  ASSERT_TRUE(socket) << run_report();
  auto simulator = simulator_of(state_folder());
  ASSERT_TRUE(simulator) << run_report();
  const std::string owner = "pid=" + std::to_string(simulator->pid) + ",";

  auto tcp = run_program({"ss", "-Hltnp"});
  ASSERT_EQ(tcp.exit_code, 0) << tcp.err;
  EXPECT_EQ(tcp.out.find(owner), std::string::npos) << tcp.out;
  auto unix_sockets = run_program({"ss", "-Hlxp"});
  std::vector<std::string> listening;
  std::istringstream lines(unix_sockets.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string netid, state, receive, send, path;
    fields >> netid >> state >> receive >> send >> path;
    listening.push_back(path);
  }
  std::ranges::sort(listening);
  EXPECT_EQ(listening, (std::vector<std::string>{simulator->socket.string(), simulator->socket.string() + ".ctrl"}));
  struct stat folder {};
  ASSERT_EQ(::stat(simulator->socket.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, user_.uid);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  const LockoutSettings settings = lockout_settings(*simulator);
  const OtherUser other = ensure_other_user("vorlind-e2e-other");
  const std::string control = simulator->socket.string() + ".ctrl";
  const std::vector<std::pair<std::string, std::vector<std::string>>> attempts{
      {"read it", {"tpm2_getcap", "-T", simulator->tcti(), "properties-fixed"}},
      {"lock it", {"tpm2_dictionarylockout", "-T", simulator->tcti(), "-s", "-n", "1", "-t", "86400", "-l", "86400"}},
      {"clear it", {"tpm2_clear", "-T", simulator->tcti(), "-c", "l"}},
      {"stop it", {"swtpm_ioctl", "--unix", control, "-s"}},
  };
  for (const auto& [what, command] : attempts) {
    std::vector<std::string> argv = other.run_as();
    argv.insert(argv.end(), command.begin(), command.end());
    auto attempt = run_program(argv);
    EXPECT_NE(attempt.exit_code, 0) << "another user could " << what << ": " << attempt.out << attempt.err;
  }
  // Its own user reaches it at that path, so the attempts failed for want of
  // permission alone; it still runs with its settings.
  auto own = run_program(as_user({"tpm2_getcap", "-T", simulator->tcti(), "properties-fixed"}), user_options());
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(::kill(simulator->pid, 0), 0);
  EXPECT_EQ(lockout_settings(*simulator), settings);
  EXPECT_EQ(ssh_add(*socket, {"-l"}).exit_code, 1) << "the agent answers, with no keys yet";

  ASSERT_NO_FATAL_FAILURE(quit_from_tray());
  EXPECT_EQ(wait_run(), 0) << run_report();
}

// A machine whose TPM refuses the user (the usual case for a new user, who
// is not in the tss group yet) is told apart from one without a TPM: the
// script says the machine has one and how to get access, as the program
// does, and meanwhile runs on the simulated TPM. The device appears in a
// mount namespace of the script alone (/dev seen through an overlay).
TEST_F(RunScriptTest, ItSaysWhetherTheMachineHasATpmAndHowToGetAccess) {
  ASSERT_TRUE(fs::exists("/dev") && !fs::exists("/dev/tpmrm0")) << "this machine has a TPM device";
  ASSERT_EQ(run_program({"getent", "group", "tss"}).exit_code, 0) << "no tss group";
  // $1: a folder for the overlay; $2, $3: the device's group and mode; then
  // the command to run.
  const std::string with_device = R"(set -e
t=$1 group=$2 mode=$3
shift 3
mount -t tmpfs tmpfs "$t"
mkdir "$t/upper" "$t/work" "$t/dev"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$t/upper,workdir=$t/work" "$t/dev"
mknod -m "$mode" "$t/dev/tpmrm0" c 10 224
chgrp "$group" "$t/dev/tpmrm0"
for sub in pts shm mqueue; do
  if mountpoint -q "/dev/$sub"; then mount --bind "/dev/$sub" "$t/dev/$sub"; fi
done
mount --rbind "$t/dev" /dev
exec "$@"
)";
  TempDir overlay;
  auto device = [&](const std::string& group, const std::string& mode) {
    return std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                    with_device, "sh", overlay.path().string(), group, mode};
  };
  const std::string simulated = "using a simulated TPM (swtpm), state in " + state_folder().string() + ".";
  struct Case {
    std::string machine;
    std::vector<std::string> through;
    std::string says;
  };
  const std::vector<Case> cases{
      {"no TPM", {},
       "scripts/run: this machine shows no TPM (/dev/tpmrm0; is TPM 2.0 enabled in the firmware?): " + simulated},
      {"a TPM open to the tss group", device("tss", "0660"),
       "scripts/run: this machine has a TPM (/dev/tpmrm0), but it refuses " + user_.name +
           ": to use it, this user needs the tss group (sudo usermod -aG tss $USER, then log in again).\n"
           "scripts/run: Until then: " + simulated},
      {"a TPM open to root alone", device("root", "0600"),
       "scripts/run: this machine has a TPM (/dev/tpmrm0), but it refuses " + user_.name +
           ": to use it, only root may open it; the tpm-udev package opens it to the tss group (sudo apt-get "
           "install tpm-udev), then this user needs that group (sudo usermod -aG tss $USER, then log in again).\n"
           "scripts/run: Until then: " + simulated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    auto socket = start_run(c.through);
    ASSERT_TRUE(socket) << run_report();
    EXPECT_NE(output_.find(c.says + "\n"), std::string::npos) << run_report();
    EXPECT_EQ(output_.find("no usable hardware TPM"), std::string::npos) << run_report();
    EXPECT_TRUE(simulator_of(state_folder())) << run_report();
    end_run();
  }
  EXPECT_FALSE(fs::exists("/dev/tpmrm0")) << "the device left the namespace";
}

// A second scripts/run while the program runs says so and brings the running
// program's window up; it starts no simulator of its own on the same state
// and never blames one.
TEST_F(RunScriptTest, ASecondRunShowsTheRunningProgram) {
  auto socket = start_run();
  ASSERT_TRUE(socket) << run_report();
  auto simulator = simulator_of(state_folder());
  ASSERT_TRUE(simulator) << run_report();
  std::optional<unsigned long> window;
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream ids(xdotool({"search", "--name", "^Oru_Vorlind$"}));
        unsigned long id = 0;
        if (ids >> id) window = id;
        return window.has_value();
      },
      60s));
  // Closed to the tray, as a user leaves it.
  ASSERT_TRUE(request_window_close(desktop_->display(), *window));
  ASSERT_TRUE(wait_until([&] { return !window_viewable(desktop_->display(), *window); }));

  auto second = run_program(as_user({VORLIND_RUN_SCRIPT}), user_options(120s));
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("scripts/run: Vorlind is already running"), std::string::npos) << second.out;
  EXPECT_EQ(second.err.find("swtpm"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("simulated TPM"), std::string::npos) << second.err;
  EXPECT_TRUE(wait_until([&] { return window_viewable(desktop_->display(), *window); }, 30s));

  // The first goes on as it was, on its own simulator.
  auto still = simulator_of(state_folder());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->pid, simulator->pid);
  EXPECT_EQ(ssh_add(*socket, {"-l"}).exit_code, 1) << "the agent answers, with no keys yet";
  EXPECT_TRUE(run_->running());
  ASSERT_NO_FATAL_FAILURE(quit_from_tray());
  EXPECT_EQ(wait_run(), 0) << run_report();
}

// The user's second login (another display, another session bus) cannot
// reach the program the first login runs: a scripts/run there says where it
// runs and to quit it there, instead of offering to show its window and
// then failing to open the TPM. The first goes on.
TEST_F(RunScriptTest, ASecondRunFromAnotherSessionSaysToQuitItThere) {
  auto socket = start_run();
  ASSERT_TRUE(socket) << run_report();
  DesktopSession second_login(false, user_);
  ASSERT_TRUE(second_login.ready()) << "the second desktop did not start";
  ProgramOptions options = user_options(120s);
  for (const auto& [name, value] : second_login.environment()) options.env[name] = value;

  auto second = run_program(as_user({VORLIND_RUN_SCRIPT}), options);
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "scripts/run: Vorlind is already running for " + user_.name +
                " in another session (another display and session bus), where a scripts/run started it; quit it "
                "there (the tray's Quit, or Ctrl-C in that terminal), then run scripts/run here again.\n");
  EXPECT_TRUE(run_->running());
  EXPECT_EQ(ssh_add(*socket, {"-l"}).exit_code, 1) << "the agent answers, with no keys yet";
  ASSERT_NO_FATAL_FAILURE(quit_from_tray());
  EXPECT_EQ(wait_run(), 0) << run_report();
}

// A simulator left running on the state folder (its scripts/run killed
// outright): a new scripts/run shows swtpm's own report and says what holds
// the folder, and leaves that simulator alone.
TEST_F(RunScriptTest, AStateFolderHeldByAnotherSimulatorIsReportedInSwtpmsOwnWords) {
  fs::create_directories(state_folder());
  TempDir sockets;
  user_.take(home_.root());
  user_.take(sockets.path());
  const std::string socket = (sockets.path() / "tpm.sock").string();
  BackgroundProgram left(as_user({"swtpm", "socket", "--tpm2", "--flags", "not-need-init,startup-clear", "--server",
                                  "type=unixio,path=" + socket, "--ctrl", "type=unixio,path=" + socket + ".ctrl",
                                  "--tpmstate", "dir=" + state_folder().string()}),
                         user_options());
  ASSERT_TRUE(wait_until(
      [&] { return run_program({"tpm2_getcap", "-T", "swtpm:path=" + socket, "properties-fixed"}).exit_code == 0; },
      20s));

  auto run = run_program(as_user({VORLIND_RUN_SCRIPT}), user_options(120s));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Could not lock access to lockfile"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("scripts/run: another swtpm holds " + state_folder().string()), std::string::npos)
      << run.err;
  EXPECT_TRUE(left.running());
}

// Without XDG_RUNTIME_DIR the agent's usual folder is /tmp/vorlind-<uid>, a
// name any local user can take first. Another user has made it (mode 0755)
// with a socket that answers as an agent and notes each connection. The
// program serves from a fresh private folder instead; the script names that
// socket, and neither the script nor the program ever connects to the
// planted one.
TEST_F(RunScriptTest, ItNamesTheSocketTheProgramServesNeverOnePlantedByAnotherUser) {
  const OtherUser other = ensure_other_user("vorlind-e2e-other");
  const fs::path planted = "/tmp/vorlind-" + std::to_string(user_.uid);
  const std::string fresh_prefix = planted.filename().string() + "-";
  // The planted folder, and the fresh folders that this test's runs made,
  // go at the end however it ends.
  auto fresh_folders = [&] {
    std::set<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/tmp", error)) {
      if (entry.path().filename().string().starts_with(fresh_prefix)) found.insert(entry.path());
    }
    return found;
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&, before = fresh_folders()] {
    std::error_code ignored;
    fs::remove_all(planted, ignored);
    for (const auto& folder : fresh_folders()) {
      if (!before.contains(folder)) fs::remove_all(folder, ignored);
    }
  }};
  std::error_code ignored;
  fs::remove_all(planted, ignored);
  // Answers every request with an empty key list, as an agent without keys.
  const std::string fake_agent = R"(
import os, socket, sys
folder = sys.argv[1]
os.mkdir(folder)
os.chmod(folder, 0o755)
log = os.path.join(folder, "connections.log")
open(log, "w").close()
os.chmod(log, 0o644)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(os.path.join(folder, "agent.sock"))
os.chmod(os.path.join(folder, "agent.sock"), 0o777)
server.listen(16)
print("listening", flush=True)
while True:
    client, _ = server.accept()
    with open(log, "a") as notes:
        notes.write("connection\n")
    try:
        while True:
            head = client.recv(4, socket.MSG_WAITALL)
            if len(head) < 4:
                break
            client.recv(int.from_bytes(head, "big"), socket.MSG_WAITALL)
            client.sendall(b"\0\0\0\x05\x0c\0\0\0\0")
    except OSError:
        pass
    client.close()
)";
  std::vector<std::string> argv = other.run_as();
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", fake_agent, planted.string()});
  BackgroundProgram agent(argv, ProgramOptions{}, home_.root() / "fake-agent.stderr");
  ASSERT_EQ(agent.read_line(20s), std::optional<std::string>("listening"))
      << read_file(home_.root() / "fake-agent.stderr");
  const fs::path connections = planted / "connections.log";
  // What the planted folder holds, each entry with its type, mode and owner.
  auto planted_entries = [&] {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(planted, error)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) continue;
      entries[entry.path().filename()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
    }
    struct stat info {};
    if (::lstat(planted.c_str(), &info) == 0) {
      entries["."] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
    }
    return entries;
  };
  const auto planted_before = planted_entries();

  // Without XDG_RUNTIME_DIR the user's runtime files go to ~/.cache, where
  // the desktop (run as root here) has made a folder of its own.
  user_.take(home_.root());
  with_runtime_dir_ = false;
  auto socket = start_run();
  ASSERT_TRUE(socket) << run_report();
  const std::regex fresh("/tmp/vorlind-" + std::to_string(user_.uid) + "-[A-Za-z0-9]{6}/agent\\.sock");
  EXPECT_TRUE(std::regex_match(socket->string(), fresh)) << *socket << "\n" << run_report();
  struct stat folder {};
  ASSERT_EQ(::lstat(socket->parent_path().c_str(), &folder), 0) << *socket;
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, user_.uid);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(connections), "") << "the planted socket was connected to\n" << run_report();
  // Clients reach the program there: its agent, with no keys yet.
  auto listed = ssh_add(*socket, {"-l"});
  EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
  EXPECT_EQ(listed.out, "The agent has no identities.\n");

  ASSERT_NO_FATAL_FAILURE(quit_from_tray());
  EXPECT_EQ(wait_run(), 0) << run_report();
  EXPECT_EQ(read_file(connections), "") << "the planted socket was connected to";
  EXPECT_TRUE(agent.running());
  // The program's own folder goes with it; the planted one stays as it was.
  EXPECT_FALSE(fs::exists(socket->parent_path())) << socket->parent_path() << " is left behind";
  EXPECT_EQ(planted_entries(), planted_before);
}

// A logout (SIGTERM), Ctrl-C given to the program (SIGINT) and a closed
// terminal (SIGHUP) end the program as the tray's Quit does: it ends with
// Quit's exit code and takes the fresh socket folder it made with it (here
// another user holds /tmp/vorlind-<uid>, so the program serves from a fresh
// one); the script then shuts the simulated TPM down in order, so the next
// start counts no failed authorization.
TEST_F(RunScriptTest, EndSignalsEndTheProgramAsQuitDoes) {
  const OtherUser other = ensure_other_user("vorlind-e2e-other");
  const fs::path planted = "/tmp/vorlind-" + std::to_string(user_.uid);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{planted};
  std::error_code ignored;
  fs::remove_all(planted, ignored);
  std::vector<std::string> plant = other.run_as();
  plant.insert(plant.end(), {"mkdir", "-m", "0755", planted.string()});
  ASSERT_EQ(run_program(plant).exit_code, 0);
  user_.take(home_.root());
  with_runtime_dir_ = false;

  struct Ending {
    std::string name;
    int signal;  // 0: the tray's Quit
  };
  const std::vector<Ending> endings{
      {"Quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"Quit after the signals", 0}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto socket = start_run();
    ASSERT_TRUE(socket) << run_report();
    ASSERT_TRUE(socket->parent_path().filename().string().starts_with(planted.filename().string() + "-"))
        << *socket;
    auto simulator = simulator_of(state_folder());
    ASSERT_TRUE(simulator) << run_report();
    EXPECT_EQ(tpm_properties(*simulator)["TPM2_PT_LOCKOUT_COUNTER"], 0u) << run_report();
    EXPECT_EQ(ssh_add(*socket, {"-l"}).exit_code, 1) << "the agent answers, with no keys yet";
    if (ending.signal == 0) {
      ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    } else {
      const auto program = processes_with_environment("vorlind", "HOME=" + home_.home().string());
      ASSERT_EQ(program.size(), 1u) << run_report();
      ASSERT_EQ(::kill(program[0], ending.signal), 0);
    }
    EXPECT_EQ(wait_run(), 0) << run_report();
    EXPECT_FALSE(fs::exists(socket->parent_path())) << socket->parent_path() << " is left behind";
    EXPECT_TRUE(processes("swtpm", state_folder().string()).empty());
    EXPECT_EQ(read_file(run_stderr()).find("could not"), std::string::npos) << run_report();
  }
}

// The script says it builds only when it does: a build folder that is up to
// date starts the program without a word about building, although its source
// list is a glob that every build checks again; one whose sources changed, or
// got one more, says "building" and builds; a build that fails shows the
// compiler's report. (A small project whose program ends at once stands in
// for Vorlind's build.)
TEST_F(RunScriptTest, ItSaysItIsBuildingOnlyWhenItBuilds) {
  const fs::path project = home_.root() / "project";
  const fs::path build = home_.root() / "project-build";
  fs::create_directories(project);
  std::ofstream(project / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.16)\nproject(stand_in C)\n"
         "file(GLOB sources CONFIGURE_DEPENDS \"${CMAKE_SOURCE_DIR}/*.c\")\nadd_executable(vorlind ${sources})\n"
         "set_target_properties(vorlind PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)\n";
  std::ofstream(project / "main.c") << "int three(void);\nint main(void) { return three(); }\n";
  std::ofstream(project / "three.c") << "int three(void) { return 3; }\n";
  user_.take(home_.root());
  ProgramOptions options = user_options(120s);
  auto configured = run_program(as_user({"cmake", "-S", project.string(), "-B", build.string(), "-G", "Ninja"}),
                                options);
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  auto built = run_program(as_user({"cmake", "--build", build.string()}), options);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  build_dir_ = build.string();
  auto write_as_user = [&](const std::string& name, const std::string& text) {
    std::ofstream(project / name) << text;
    user_.take(project);
  };

  struct Case {
    std::string name;
    std::function<void()> before;
    bool builds;
    int exit_code;
    std::string says;  // on standard error
  };
  const std::string ended = "scripts/run: Vorlind ended at start-up (exit code 3)";
  const std::vector<Case> cases{
      {"up to date", [] {}, false, 3, ended},
      {"up to date, again", [] {}, false, 3, ended},
      {"a source changed", [&] { std::ofstream(project / "main.c", std::ios::app) << "/* changed */\n"; }, true, 3,
       ended},
      {"up to date after the build", [] {}, false, 3, ended},
      {"a source added", [&] { write_as_user("unused.c", "int unused(void) { return 0; }\n"); }, true, 3, ended},
      {"a source that does not compile",
       [&] { write_as_user("broken.c", "int broken(void) { return not_declared; }\n"); }, true, 1,
       "not_declared"},
      {"the build failed", [] {}, true, 1, "scripts/run: the build failed; its output is above."},
      {"the broken source removed", [&] { fs::remove(project / "broken.c"); }, true, 3, ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto run = run_program(as_user({VORLIND_RUN_SCRIPT}), user_options(120s));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("building (first time"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("scripts/run: building\n") != std::string::npos, c.builds) << run.out;
  }
}

// A build that fails says why, the first one too, whose output is otherwise
// hidden: its whole output (the compiler's or cmake's report) on standard
// error, then that the build failed. A build killed by a signal, as the
// out-of-memory killer kills a compiler, says so too and how to build with
// fewer jobs, which VORLIND_BUILD_JOBS sets. (A stand-in repository: a copy
// of the script beside a small project, built into a fresh folder.)
TEST_F(RunScriptTest, ABuildThatFailsSaysWhy) {
  const fs::path clone = home_.root() / "clone";
  fs::create_directories(clone / "scripts");
  fs::create_directories(clone / "platform" / "presence");
  fs::copy_file(VORLIND_RUN_SCRIPT, clone / "scripts" / "run");
  fs::copy_file(presence_action_file(), clone / "platform" / "presence" / "io.vorlind.agent.sign.policy");
  const std::string project =
      "cmake_minimum_required(VERSION 3.16)\nproject(stand_in C)\n"
      "add_executable(vorlind main.c)\n"
      "set_target_properties(vorlind PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)\n";
  const std::string main_c = "int main(void) { return 3; }\n";
  // gcc runs its own programs through this wrapper (-wrapper): the compiler
  // proper of the clone's source is killed as the out-of-memory killer
  // kills it. It writes down the arguments of the ninja that runs it.
  const fs::path ninja_args = home_.root() / "ninja-args";
  const fs::path kill_compiler = home_.root() / "kill-compiler";
  std::ofstream(kill_compiler)
      << "#!/bin/sh\n"
         "p=$PPID\n"
         "while [ \"$p\" -gt 1 ]; do\n"
         "  [ \"$(cat /proc/$p/comm)\" = ninja ] && tr '\\0' ' ' </proc/$p/cmdline >'" << ninja_args.string() << "'\n"
         "  p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2)\n"
         "done\n"
         "case \"$1\" in */cc1) for arg; do case \"$arg\" in '" << clone.string() << "'/*.c) kill -KILL $$ ;; esac; done ;; esac\n"
         "exec \"$@\"\n";
  // A compiler launcher that kills the ninja that runs it, as the
  // out-of-memory killer may kill the build tool itself.
  const fs::path kill_ninja = home_.root() / "kill-ninja";
  std::ofstream(kill_ninja)
      << "#!/bin/sh\n"
         "p=$PPID\n"
         "while [ \"$p\" -gt 1 ]; do\n"
         "  [ \"$(cat /proc/$p/comm)\" = ninja ] && kill -KILL $p && exit 1\n"
         "  p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2)\n"
         "done\n"
         "exit 1\n";
  fs::permissions(kill_compiler, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                     fs::perms::others_exec);
  fs::permissions(kill_ninja, fs::status(kill_compiler).permissions());
  const std::string failed = "scripts/run: the build failed; its output is above.\n";
  auto killed = [](int jobs, int fewer) {
    const std::string what =
        "scripts/run: the build was killed by a signal, as the system's out-of-memory killer does when the "
        "compilers running at once need more memory than the machine has";
    if (jobs == 1) return what + " (this build ran one at a time): free some memory or add swap, then run "
                                 "scripts/run again\n";
    return what + " (this build ran up to " + std::to_string(jobs) +
           " at once); to build with fewer, run: VORLIND_BUILD_JOBS=" + std::to_string(fewer) + " scripts/run\n";
  };

  struct Case {
    std::string name;
    std::string cmake_lists;
    std::string main_c;
    std::map<std::string, std::string> env;
    // Configured before the script runs (with these options), as a second
    // run finds it; otherwise the script's first build.
    std::optional<std::vector<std::string>> configured;
    std::vector<std::string> says;  // on standard error, in this order
    bool killed;
    std::string announced;  // on standard output
  };
  const std::string first = "scripts/run: building (first time takes a few minutes)\n";
  const std::vector<Case> cases{
      {"a first build whose source does not compile", project, "int main(void) { return not_declared; }\n", {},
       std::nullopt, {"main.c", "not_declared", failed}, false, first},
      {"a first build that misses a tool",
       "cmake_minimum_required(VERSION 3.16)\nproject(stand_in C)\n"
       "find_program(STAND_IN_TOOL vorlind-no-such-tool REQUIRED)\n",
       main_c, {}, std::nullopt, {"vorlind-no-such-tool", failed}, false, first},
      {"a first build whose compiler is killed",
       project,
       main_c,
       {{"CFLAGS", "-wrapper " + kill_compiler.string()}, {"VORLIND_BUILD_JOBS", "6"}},
       std::nullopt,
       {"Killed signal terminated program", failed, killed(6, 3)},
       true,
       first},
      {"a first build whose ninja is killed", project, main_c,
       {{"CMAKE_C_COMPILER_LAUNCHER", kill_ninja.string()}, {"VORLIND_BUILD_JOBS", "1"}}, std::nullopt,
       {"Subprocess killed", failed, killed(1, 1)}, true, first},
      {"a build whose ninja is killed", project, main_c, {{"VORLIND_BUILD_JOBS", "5"}},
       std::vector<std::string>{"-DCMAKE_C_COMPILER_LAUNCHER=" + kill_ninja.string()},
       {"Subprocess killed", failed, killed(5, 2)}, true,
       "scripts/run: building\n"},
      {"a number of jobs that is none", project, main_c, {{"VORLIND_BUILD_JOBS", "lots"}}, std::nullopt,
       {"scripts/run: VORLIND_BUILD_JOBS must be a whole number, 1 or more (it is \"lots\").\n"}, false, ""},
  };
  int built = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(clone / "CMakeLists.txt", std::ios::trunc) << c.cmake_lists;
    std::ofstream(clone / "main.c", std::ios::trunc) << c.main_c;
    fs::remove(ninja_args);
    const fs::path build = home_.root() / ("build-" + std::to_string(++built));
    user_.take(home_.root());
    ProgramOptions options = user_options(120s);
    options.env["VORLIND_BUILD_DIR"] = build.string();
    if (c.configured) {
      std::vector<std::string> configure{"cmake", "-S", clone.string(), "-B", build.string(), "-G", "Ninja"};
      configure.insert(configure.end(), c.configured->begin(), c.configured->end());
      auto run = run_program(as_user(configure), options);
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    for (const auto& [name, value] : c.env) options.env[name] = value;

    auto run = run_program(as_user({(clone / "scripts" / "run").string()}), options);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    std::string::size_type at = 0;
    for (const std::string& part : c.says) {
      const auto found = run.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" after " << at << " in:\n" << run.err;
      if (found == std::string::npos) break;
      at = found + part.size();
    }
    EXPECT_TRUE(run.err.ends_with(c.says.back())) << run.err;
    EXPECT_EQ(run.err.find("killed by a signal") != std::string::npos, c.killed) << run.err;
    EXPECT_EQ(run.out, c.announced);
    if (c.env.contains("CFLAGS")) {
      EXPECT_NE(read_file(ninja_args).find(" -j 6 "), std::string::npos) << read_file(ninja_args);
    }
  }
}

// polkit approves root without asking: scripts/run run by plain root says so
// first. Started through sudo, or by the user, it runs the program as that
// user and has nothing of the kind to say. (Without a desktop the script
// stops right after these first lines.)
TEST(RunScriptFirstStepsTest, OnlyPlainRootIsToldThatThePresenceCheckProtectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and a second user to compare with";
  const OtherUser user = ensure_other_user();
  struct Case {
    std::string who;
    std::vector<std::string> run_as;
    std::map<std::string, std::string> env;
    bool warned;
  };
  const std::vector<Case> cases{
      {"plain root", {}, {}, true},
      {"root through sudo", {}, {{"SUDO_USER", user.name}}, false},
      {"the user", user.run_as(), {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.run_as;
    argv.push_back(VORLIND_RUN_SCRIPT);
    ProgramOptions options;
    options.env = c.env;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    if (!c.env.contains("SUDO_USER")) options.unset_env.push_back("SUDO_USER");
    auto run = run_program(argv, options);
    EXPECT_EQ(run.exit_code, 1) << c.who << ": " << run.err;
    const std::string first_line = run.err.substr(0, run.err.find('\n'));
    if (c.warned) {
      EXPECT_EQ(first_line, kRootLine) << c.who;
    } else {
      EXPECT_EQ(run.err.find("running as root"), std::string::npos) << c.who << ": " << run.err;
    }
    EXPECT_NE(run.err.find("needs a desktop session"), std::string::npos) << c.who << ": " << run.err;
  }
}

// A user without sudo is told, in full, what root has to run once: here the
// polkit action is missing (an empty actions folder in a mount namespace of
// this run alone), and the command printed is the one that installs it.
TEST(RunScriptFirstStepsTest, WithoutSudoItPrintsWhatRootHasToRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace, and a second user";
  if (!run_program({"sh", "-c", "command -v sudo"}).out.empty()) GTEST_SKIP() << "sudo is installed";
  const OtherUser user = ensure_other_user();
  IsolatedHome home;
  user.take(home.root());
  TempDir no_actions;
  fs::permissions(no_actions.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string action = std::string(VORLIND_SOURCE_TREE) + "/platform/presence/io.vorlind.agent.sign.policy";
  std::string run_as;
  for (const auto& arg : user.run_as()) run_as += arg + " ";
  const std::string script = "mount --bind '" + no_actions.path().string() + "' /usr/share/polkit-1/actions && exec " +
                             run_as + "'" + VORLIND_RUN_SCRIPT + "'";
  ProgramOptions options;
  options.env = {{"DISPLAY", ":no-display-needed-before-this"}, {"VORLIND_BUILD_DIR", VORLIND_BUILD_TREE}};
  options.unset_env = {"WAYLAND_DISPLAY", "SUDO_USER"};
  auto run = run_program({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script}, options);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "scripts/run: some steps need root and there is no sudo; as root, run:\n"
                     "  install -D -m 0644 " + action + " /usr/share/polkit-1/actions/io.vorlind.agent.sign.policy\n"
                     "scripts/run: then run scripts/run again.\n");
}

}  // namespace
}  // namespace vorlind::testing
