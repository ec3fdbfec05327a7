// scripts/run's first steps: what it says before it starts anything, for
// whoever runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRootLine[] =
    "scripts/run: running as root: the system's presence check approves root without asking; only each key's PIN "
    "protects its signatures";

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
