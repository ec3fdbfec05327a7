// A runtime folder that others may write to (XDG_RUNTIME_DIR misconfigured)
// is not used: whatever another user plants there where the program would
// put its files, a FIFO at its tray icon's path included, neither stops its
// start nor receives anything. The agent serves from its fallback folder,
// the tray icon lies in a private folder of its own, and standard error says
// why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program says where it serves: its fallback folder below /tmp, where
// ssh-add reaches the agent. `socket` is the socket's path.
void expect_serving_from_the_fallback_folder(ProgramSession& session, std::string& socket) {
  const std::string prefix = "vorlind: SSH agent serving at ";
  auto serving = session.read_output_line();
  ASSERT_TRUE(serving && serving->starts_with(prefix)) << serving.value_or("(no line)") << session.stderr_text();
  socket = serving->substr(prefix.size());
  EXPECT_TRUE(std::regex_match(socket, std::regex("/tmp/vorlind-0(-[A-Za-z0-9]{6})?/agent\\.sock"))) << socket;
  ProgramOptions client;
  client.env = {{"SSH_AUTH_SOCK", socket}};
  client.timeout = 20s;
  const ProgramRun listed = run_program({"ssh-add", "-l"}, client);
  EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
  EXPECT_EQ(listed.out, "The agent has no identities.\n");
}

TEST(RuntimeFolderTest, AFolderOthersMayWriteToIsNotUsedAndWhatIsPlantedThereBlocksNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "the planted files are another user's";
  const OtherUser other = ensure_other_user();
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const fs::path runtime = shared.path() / "run";
  fs::create_directory(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  // The other user makes the tray's folder; a FIFO named for the program's
  // process waits there, made just before the program starts in that process.
  const fs::path tray = runtime / "io.vorlind.agent" / "tray";
  std::vector<std::string> mkdir = other.run_as();
  mkdir.insert(mkdir.end(), {"mkdir", "-p", tray.string()});
  ASSERT_EQ(run_program(mkdir).exit_code, 0);
  std::string plant;
  for (const auto& part : other.run_as()) plant += "'" + part + "' ";
  plant += "mkfifo \"$0/tray-icon-$$.png\" && exec \"$@\"";

  ProgramSession session({.launcher = {"sh", "-c", plant, tray.string()}});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  session.launch({{"XDG_RUNTIME_DIR", runtime.string()}});
  const fs::path fifo = tray / ("tray-icon-" + std::to_string(session.pid()) + ".png");

  // It starts and serves the agent, from the fallback folder.
  std::string socket;
  ASSERT_NO_FATAL_FAILURE(expect_serving_from_the_fallback_folder(session, socket));

  // Its tray is up, its icon elsewhere.
  EXPECT_EQ(session.tray_menu().size(), 2u) << session.stderr_text();
  const std::string refusal = "the runtime folder " + runtime.string() +
                              " (XDG_RUNTIME_DIR) is not a private folder of this user: other users may change it";
  const std::string said = session.stderr_text();
  EXPECT_THAT(said, ::testing::HasSubstr(refusal + "; nothing is put there, the agent serves at " + socket + "\n"));
  const std::string kept = "vorlind: " + refusal + "; the tray icon is kept in ";
  const auto at = said.find(kept);
  ASSERT_NE(at, std::string::npos) << said;
  const std::string icon_folder = said.substr(at + kept.size(), said.find('\n', at) - at - kept.size());
  EXPECT_TRUE(std::regex_match(icon_folder, std::regex("/tmp/io\\.vorlind\\.agent-tray-[A-Za-z0-9]{6}"))) << icon_folder;
  struct stat info {};
  ASSERT_EQ(::lstat(icon_folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Nothing of the program's went into the runtime folder; the FIFO is as
  // the other user left it.
  EXPECT_FALSE(fs::exists(runtime / "vorlind"));
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_uid, other.uid);
  session.stop();
  std::error_code ignored;
  fs::remove_all(icon_folder, ignored);
}

// A link named with a trailing slash is still a link: the program judges
// the folder XDG_RUNTIME_DIR names, not the one the link leads to (here the
// user's own private folder), and puts nothing there through it. The agent
// serves from its fallback folder, the tray icon lies in a private folder of
// its own, and standard error says why, naming the folder as it was given.
TEST(RuntimeFolderTest, ALinkNamedWithATrailingSlashIsStillALink) {
  ProgramSession session;
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  const fs::path runtime = session.home().runtime_dir();
  const fs::path link = session.home().root() / "run-link";
  fs::create_directory_symlink(runtime, link);
  const std::string named = link.string() + "/";
  session.launch({{"XDG_RUNTIME_DIR", named}});

  std::string socket;
  ASSERT_NO_FATAL_FAILURE(expect_serving_from_the_fallback_folder(session, socket));

  EXPECT_EQ(session.tray_menu().size(), 2u) << session.stderr_text();
  const std::string refusal =
      "the runtime folder " + named + " (XDG_RUNTIME_DIR) is not a private folder of this user: it is a symbolic link";
  const std::string said = session.stderr_text();
  EXPECT_THAT(said, ::testing::HasSubstr(refusal + "; nothing is put there, the agent serves at " + socket + "\n"));
  const std::string kept = "vorlind: " + refusal + "; the tray icon is kept in ";
  const auto at = said.find(kept);
  ASSERT_NE(at, std::string::npos) << said;
  const std::string icon_folder = said.substr(at + kept.size(), said.find('\n', at) - at - kept.size());
  EXPECT_TRUE(std::regex_match(icon_folder, std::regex("/tmp/io\\.vorlind\\.agent-tray-[A-Za-z0-9]{6}"))) << icon_folder;

  EXPECT_FALSE(fs::exists(runtime / "vorlind"));
  EXPECT_FALSE(fs::exists(runtime / "io.vorlind.agent"));
  session.stop();
  std::error_code ignored;
  fs::remove_all(icon_folder, ignored);
}

// In the user's private runtime folder, the tray's folder must still be the
// user's and must be made private: a folder of another user there, or a
// chmod that fails, ends the start with the reason rather than writing the
// icon where someone else could read or change it.
TEST(RuntimeFolderTest, ATrayFolderThatCannotBeMadePrivateEndsTheStartWithTheReason) {
  ASSERT_EQ(::geteuid(), 0u) << "the other user's folder is made with chown";
  const OtherUser other = ensure_other_user();
  const struct {
    const char* name;
    bool another_users;
    std::vector<std::string> launcher;
    std::string said;  // "<what> <folder><why>"
  } cases[] = {
      {"a folder of another user", true, {}, "the tray icon folder |FOLDER| is not a folder of this user"},
      {"a chmod that fails",
       false,
       {"sh", "-c",
        "exec strace -f -qq -o /dev/null -e trace=chmod,fchmodat -e inject=chmod,fchmodat:error=EPERM "
        "-P \"$XDG_RUNTIME_DIR/io.vorlind.agent/tray\" -- \"$@\"",
        "sh"},
       "cannot make the tray icon folder |FOLDER| private: Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSession session({.launcher = c.launcher});
    ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
    const fs::path folder = session.home().runtime_dir() / "io.vorlind.agent" / "tray";
    if (c.another_users) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
    }
    const ProgramRun run = session.run_to_end();
    EXPECT_EQ(run.exit_code, 101) << run.err;
    std::string said = c.said;
    said.replace(said.find("|FOLDER|"), 8, folder.string());
    EXPECT_THAT(run.err, ::testing::HasSubstr(said)) << run.err;
    EXPECT_TRUE(fs::is_empty(folder)) << "no icon was written";
  }
}

// A logout ends the session bus and every process of the session at once
// (SIGTERM to all of them): the program still ends in order, and the
// folders it made for this run alone (a fresh socket folder, when the usual
// one was someone else's; a tray folder of its own, when the runtime folder
// was not private) go with it.
TEST(RuntimeFolderTest, ALogoutLeavesNoFolderOfTheRunBehind) {
  ASSERT_EQ(::geteuid(), 0u) << "the usual socket folder is planted by another user";
  const OtherUser other = ensure_other_user();
  const fs::path usual = "/tmp/vorlind-" + std::to_string(::geteuid());
  std::error_code ignored;
  fs::remove_all(usual, ignored);
  ASSERT_TRUE(fs::create_directory(usual));
  ASSERT_EQ(::chown(usual.c_str(), other.uid, other.gid), 0);
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const fs::path runtime = shared.path() / "run";
  fs::create_directory(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);

  for (const char* how : {"the program, its window and the bus at once", "the program alone"}) {
    SCOPED_TRACE(how);
    ProgramSession session;
    ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
    session.launch({{"XDG_RUNTIME_DIR", runtime.string()}});
    const std::string prefix = "vorlind: SSH agent serving at ";
    auto serving = session.read_output_line();
    ASSERT_TRUE(serving && serving->starts_with(prefix)) << serving.value_or("(no line)") << session.stderr_text();
    const fs::path socket_folder = fs::path(serving->substr(prefix.size())).parent_path();
    EXPECT_TRUE(std::regex_match(socket_folder.string(), std::regex(usual.string() + "-[A-Za-z0-9]{6}")))
        << socket_folder;
    const std::string said = session.stderr_text();
    const std::string kept = "; the tray icon is kept in ";
    const auto at = said.find(kept);
    ASSERT_NE(at, std::string::npos) << said;
    const fs::path tray_folder = said.substr(at + kept.size(), said.find('\n', at) - at - kept.size());
    ASSERT_TRUE(fs::is_directory(tray_folder)) << tray_folder;
    ASSERT_TRUE(session.main_window()) << session.stderr_text();
    auto window = session.window_process();
    ASSERT_TRUE(window);

    ::kill(session.pid(), SIGTERM);
    if (std::string(how) != "the program alone") {
      ::kill(*window, SIGTERM);
      ::kill(session.desktop()->bus_pid(), SIGTERM);
    }
    EXPECT_EQ(session.wait_exit(30s), 0) << session.stderr_text();
    EXPECT_FALSE(fs::exists(socket_folder)) << socket_folder << "\n" << session.stderr_text();
    EXPECT_FALSE(fs::exists(tray_folder)) << tray_folder << "\n" << session.stderr_text();
    fs::remove_all(socket_folder, ignored);
    fs::remove_all(tray_folder, ignored);
  }
  fs::remove_all(usual, ignored);
}

}  // namespace
}  // namespace vorlind::testing
