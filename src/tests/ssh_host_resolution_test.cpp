// Asking ssh how it names a server: the command line and environment it gets,
// and every way the run can go wrong, with scripts standing in for ssh where
// the real one cannot misbehave on purpose.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/ssh_host_resolution.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first field of /proc/PID/stat's state: absent, or a zombie nobody
// reaps, both mean the process has ended.
bool running(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SshHostResolutionTest : public ::testing::Test {
 protected:
  // An executable script standing in for ssh; it logs its arguments and HOME.
  fs::path fake_ssh(const std::string& body) {
    const fs::path script = home_.root() / ("ssh-" + std::to_string(++scripts_));
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << log().string()
                          << "\necho \"$HOME\" > " << (home_.root() / "home-seen").string() << "\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  fs::path log() const { return home_.root() / "arguments"; }
  std::string pid_file() const { return (home_.root() / "pid").string(); }

  vorlind::testing::IsolatedHome home_;
  int scripts_ = 0;
};

TEST_F(SshHostResolutionTest, TheNameFollowsDoubleDashAndTheConfigIsTheHomesOwn) {
  const std::string answer = "printf 'user me\\nhostname 127.0.0.5\\nport 2222\\nhostkeyalias box\\nhostname x\\n'";
  const fs::path config = home_.home() / ".ssh" / "config";
  struct Case {
    const char* name;
    fs::path home;
    bool config;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"another home without a config", home_.home(), false, {"-T", "-F", "none", "-G", "--", "box"}},
      {"another home with a config", home_.home(), true, {"-T", "-F", config.string(), "-G", "--", "box"}},
      // ssh finds the passwd home's config (and the system's) by itself.
      {"the passwd home", "/root", false, {"-T", "-G", "--", "box"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.home() / ".ssh");
    if (c.config) {
      fs::create_directories(config.parent_path());
      std::ofstream(config) << "Host box\n";
    }
    auto found = resolve_ssh_destination("box", c.home, fake_ssh(answer));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->hostname, "127.0.0.5");
    EXPECT_EQ(found->port, "2222");
    EXPECT_EQ(found->host_key_alias, "box");
    std::vector<std::string> arguments;
    std::istringstream lines(read_text(log()));
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(read_text(home_.root() / "home-seen"), c.home.string() + "\n");
  }
}

TEST_F(SshHostResolutionTest, EveryFailureIsSaidAndNothingIsLeftRunning) {
  struct Case {
    const char* name;
    std::string name_asked;
    std::string body;  // empty: no program at that path
    SshQueryLimits limits;
    std::string error;  // after "<path> -G <name> "
  };
  const std::vector<Case> cases = {
      {"no ssh", "box", "", {}, "could not be started: No such file or directory (os error 2)"},
      {"an option for a name", "-oProxyCommand", "exit 0", {}, "was not run: -oProxyCommand is no host name"},
      {"a pattern for a name", "*.lan", "exit 0", {}, "was not run: *.lan is no host name"},
      {"a failed run", "box", "echo 'box: line 2: Bad configuration option: x' >&2; echo more >&2; exit 255", {},
       "failed with status 255: box: line 2: Bad configuration option: x"},
      {"ended by a signal", "box", "kill -KILL $$", {}, "was ended by signal 9"},
      {"an answer without a host name", "box", "echo 'port 22'", {}, "printed no host name and port"},
      {"no answer in time", "box", "sleep 60 & echo $! > " + pid_file() + "; wait", {.time = 300ms},
       "gave no answer within 300 ms"},
      {"too much output", "box", "head -c 3000000 /dev/zero | tr '\\0' a", {.output_bytes = 1024 * 1024},
       "printed more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    fs::remove(pid_file());
    const fs::path ssh = c.body.empty() ? home_.root() / "no-such-ssh" : fake_ssh(c.body);
    auto found = resolve_ssh_destination(c.name_asked, home_.home(), ssh, c.limits);
    ASSERT_FALSE(found) << found->hostname;
    EXPECT_EQ(found.error(), ssh.string() + " -G " + c.name_asked + " " + c.error);
    if (c.error.starts_with("was not run")) {
      EXPECT_FALSE(fs::exists(log()));
    }
    // What the run started is ended with it (its whole process group).
    if (fs::exists(pid_file())) {
      const std::string pid = read_text(pid_file()).substr(0, read_text(pid_file()).find('\n'));
      for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(running(pid)) << pid;
    }
  }
}

// ssh has answered and ended; a process started by its configuration (Match
// exec) still holds the output open. The answer counts at once.
TEST_F(SshHostResolutionTest, AnAnswerCountsWhenSshHasEndedThoughOthersHoldItsOutput) {
  const fs::path ssh = fake_ssh("sleep 60 & echo $! > " + pid_file() + "\nprintf 'hostname h\\nport 22\\n'");
  auto found = resolve_ssh_destination("h", home_.home(), ssh, {.time = 30s});
  const std::string pid = read_text(pid_file()).substr(0, read_text(pid_file()).find('\n'));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->hostname, "h");
  EXPECT_EQ(found->known_hosts_name(), "h");
  EXPECT_TRUE(running(pid));
  ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace vorlind::shell
