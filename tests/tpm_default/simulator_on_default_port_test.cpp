// With VORLIND_TCTI unset the store uses this machine's own TPM or none. A
// second local user starts a simulated TPM on the port that tpm2-tss's
// simulator modules reach by default (127.0.0.1:2321); the user, who cannot
// open the machine's TPM device (or has none), runs the store commands and
// the program. Both fail with a cause that says why no TPM of the machine
// answered and what the user can do, and the simulator never hears from
// them: nothing of the user's store is made inside someone else's TPM.
//
// Each test runs in a network namespace of its own, so the default port is
// free for the second user's simulator whatever else runs on the machine.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/forked_child.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::uint16_t kSimulatorPort = 2321;  // tpm2-tss's swtpm and mssim default
constexpr std::uint16_t kControlPort = 2322;
constexpr char kPolicyPin[] = "policy-pin-1";
constexpr const char* kDevices[] = {"/dev/tpmrm0", "/dev/tpm0"};
const std::string kKeyStoreMessage =
    "failed to open key store (TPM 2.0 or Secure Enclave unavailable; on Linux check /dev/tpmrm0; unsigned macOS: "
    "VORLIND_SOFT_STORE=1)";
const std::string kProviderError = "open Platform Crypto Provider (is TPM 2.0 present & enabled?): ";

std::string errno_text(int error_number) { return std::strerror(error_number); }

// Moves this process (and what it starts from now on) into a network
// namespace of its own with its loopback up; why not, when it cannot.
std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET): " + errno_text(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errno_text(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = "reading the loopback's flags: " + errno_text(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = "bringing the loopback up: " + errno_text(errno);
  }
  ::close(fd);
  return failure;
}

// Why a TCP port of 127.0.0.1 cannot be listened on, if it cannot.
std::optional<std::string> port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errno_text(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> taken;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) taken = errno_text(errno);
  ::close(fd);
  return taken;
}

class SimulatorOnDefaultPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: two second users and a network namespace";
    const auto isolated = enter_private_network();
    ASSERT_FALSE(isolated) << "no network namespace of its own: " << *isolated;
    for (std::uint16_t port : {kSimulatorPort, kControlPort}) {
      const auto taken = port_taken(port);
      ASSERT_FALSE(taken) << "127.0.0.1:" << port << " (the simulators' default port) cannot be used here: " << *taken;
    }
    user_ = ensure_other_user();
    other_ = ensure_other_user("vorlind-e2e-other");
    ASSERT_FALSE(HasFailure());
    for (const char* device : kDevices) {
      const int error = open_error_as(user_, device);
      ASSERT_TRUE(error >= 0 && error != 255) << "could not open " << device << " as " << user_.name;
      if (error == 0) {
        GTEST_SKIP() << device << " opens for " << user_.name
                     << ": this machine's TPM answers, so the scene (a user without access) cannot be set";
      }
      device_errors_.push_back(error);
    }
    user_.take(home_.root());

    // The second user's simulator, with every command it receives logged.
    other_.take(simulator_.path());
    simulator_log_ = simulator_.path() / "swtpm.log";
    swtpm_ = std::make_unique<BackgroundProgram>(
        as(other_, {"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + simulator_.path().string(), "--server",
                    "type=tcp,port=" + std::to_string(kSimulatorPort), "--ctrl",
                    "type=tcp,port=" + std::to_string(kControlPort), "--flags", "not-need-init,startup-clear",
                    "--log", "file=" + simulator_log_.string() + ",level=20"}),
        ProgramOptions{}, simulator_.path() / "swtpm.stderr");
    ASSERT_TRUE(wait_until([&] { return tpm2_getcap("properties-fixed").exit_code == 0; }, 20s))
        << "the second user's simulator did not answer on 127.0.0.1:" << kSimulatorPort << ": "
        << read_file(simulator_.path() / "swtpm.stderr");
    heard_before_ = read_file(simulator_log_).size();
  }

  static std::vector<std::string> as(const OtherUser& who, std::vector<std::string> command) {
    std::vector<std::string> argv = who.run_as();
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // tpm2-tools of this (root) process on the second user's simulator.
  ProgramRun tpm2_getcap(const std::string& what) {
    return run_program({"tpm2_getcap", "-T", "swtpm:host=127.0.0.1,port=" + std::to_string(kSimulatorPort), what});
  }

  // The user's environment: own folders, no TPM named, no desktop.
  ProgramOptions user_options() const {
    ProgramOptions options;
    options.env = {{"HOME", home_.home().string()},
                   {"XDG_DATA_HOME", home_.data_home().string()},
                   {"XDG_STATE_HOME", home_.state_home().string()},
                   {"XDG_CONFIG_HOME", (home_.root() / "config").string()},
                   {"XDG_RUNTIME_DIR", home_.runtime_dir().string()}};
    options.unset_env = {"VORLIND_TCTI", "TPM2TOOLS_TCTI", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    options.timeout = 60s;
    return options;
  }

  // What the simulator logged since the test's own check that it answers.
  std::string heard_since_start() const { return read_file(simulator_log_).substr(heard_before_); }

  // The files of the user's TPM key folder.
  std::vector<std::string> tpm_key_files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home_.data_home() / "io.vorlind.agent" / "tpm-keys", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The system's error when `who` opens `path` as the TPM layer does, 0
  // when it opens.
  static int open_error_as(const OtherUser& who, const std::string& path) {
    return run_forked([&] {
             if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
                 ::setresuid(who.uid, who.uid, who.uid) != 0) {
               return 255;
             }
             const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
             if (fd < 0) return errno;
             ::close(fd);
             return 0;
           })
        .exit_code;
  }

  // The cause that start-up and every store command carry: why each of the
  // machine's TPMs did not answer (what opening each device gives the user),
  // and what the user can do.
  void expect_no_machine_tpm_cause(const std::string& cause) const {
    std::string devices;
    for (std::size_t i = 0; i < device_errors_.size(); ++i) {
      devices += std::string(kDevices[i]) + ": " + errno_text(device_errors_[i]) + "; ";
    }
    EXPECT_EQ(cause.rfind("no TPM of this machine answered (" + devices + "resource manager tpm2-abrmd: ", 0), 0u)
        << cause;
    const bool refused = std::ranges::any_of(device_errors_, [](int e) { return e == EACCES || e == EPERM; });
    const bool none = std::ranges::all_of(device_errors_, [](int e) { return e == ENOENT; });
    EXPECT_EQ(cause.find("this user needs the tss group") != std::string::npos, refused) << cause;
    EXPECT_EQ(cause.find("this machine shows no TPM device") != std::string::npos, none && !refused) << cause;
    EXPECT_TRUE(cause.ends_with(
        "to try Vorlind without it, start it with scripts/run, which starts a private simulated TPM (0x000A000A)"))
        << cause;
  }

  IsolatedHome home_;
  TempDir simulator_;
  fs::path simulator_log_;
  OtherUser user_;
  OtherUser other_;
  std::unique_ptr<BackgroundProgram> swtpm_;
  std::size_t heard_before_ = 0;
  // What opening each of kDevices gives the user.
  std::vector<int> device_errors_;
};

TEST_F(SimulatorOnDefaultPortTest, StoreCommandsAndStartUpRefuseAnotherUsersSimulator) {
  const std::string store_error = "failed to open key store: TPM / crypto provider error: " + kProviderError;
  struct Command {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Command> commands{
      {"set-policy-pin", {"set-policy-pin", kPolicyPin}},
      {"create", {"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", "482916"}},
      {"state", {"state"}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    std::vector<std::string> argv{vorlind_harness_program()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto run = run_program(as(user_, argv), user_options());
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const Json reply = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << run.out << run.err;
    const std::string error = reply.value("error", "");
    ASSERT_EQ(error.rfind(store_error, 0), 0u) << error;
    expect_no_machine_tpm_cause(error.substr(store_error.size()));
  }

  // The program ends at start-up with the store's report, before any window.
  auto started = run_program(as(user_, {vorlind_program()}), user_options());
  EXPECT_EQ(started.exit_code, 101) << started.err;
  const std::string report_start = kKeyStoreMessage + ": Crypto(\"" + kProviderError;
  ASSERT_EQ(started.err.rfind(report_start, 0), 0u) << started.err;
  ASSERT_TRUE(started.err.ends_with("\")\n")) << started.err;
  expect_no_machine_tpm_cause(started.err.substr(report_start.size(), started.err.size() - report_start.size() - 3));

  // The simulator heard nothing from the user, and nothing was made.
  EXPECT_EQ(heard_since_start(), "") << "the user's commands reached the other user's simulator";
  EXPECT_EQ(tpm_key_files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home_.data_home() / "Vorlind" / "keys.json"));
  EXPECT_TRUE(swtpm_->running());
}

}  // namespace
}  // namespace vorlind::testing
