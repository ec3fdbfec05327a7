/*
 * Tests listen_agent_socket in a temporary folder. It must make a 0700 folder and a 0600 socket
 * that goes away when the result is destroyed, and report Busy for a second instance of our own
 * and for a foreign listener. It must also replace a stale socket, leave a regular file, folder or
 * link at the path in place, and refuse a folder others can write to. default_agent_socket_path is
 * checked against set, relative and unset XDG_RUNTIME_DIR values. The helpers use raw sockets so
 * the tests see the path as any other program would.
 */
#include "platform/pipe/agent_socket.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vorlind::platform {
namespace {

namespace fs = std::filesystem;

// A listener that knows nothing of our lock file, like ssh-agent -a PATH.
int foreign_listener(const std::string& path) {
  // Binds and listens without taking the lock file, so only listen_agent_socket's probe connect
  // can discover it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// True only when something accepts a connection at the path; a stale socket file or no file at all
// gives false.
bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class AgentSocketTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The run/vorlind folders do not exist yet, so the first listen has to create the parent folder
  // itself.
  std::string path_ = (dir_.path() / "run" / "vorlind" / "agent.sock").string();
};

TEST_F(AgentSocketTest, CreatesPrivateFolderAndSocketAndRemovesItWhenReleased) {
  {
    auto listening = listen_agent_socket(path_);
    ASSERT_TRUE(listening.ok()) << listening.error().text;
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(connects(path_));
    ::close(listening->fd);
  }
  // The ownership inside `listening` is destroyed as the block ends, so the socket file must be
  // gone; symlink_status checks this without following a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(AgentSocketTest, SecondInstanceIsBusyWhileTheFirstHoldsThePath) {
  auto first = listen_agent_socket(path_);
  ASSERT_TRUE(first.ok());
  // `first` is still alive here, so its lock is held and this attempt must fail without touching
  // the socket.
  auto second = listen_agent_socket(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ListenFailureKind::Busy);
  EXPECT_TRUE(connects(path_));  // the first one's socket is untouched
  ::close(first->fd);
}

TEST_F(AgentSocketTest, ForeignLiveListenerIsBusyAndStaleSocketIsReplaced) {
  fs::create_directories(fs::path(path_).parent_path());
  // The folder is made private beforehand so the folder check passes and only the file at the path
  // is in question.
  fs::permissions(fs::path(path_).parent_path(), fs::perms::owner_all);
  int foreign = foreign_listener(path_);
  auto busy = listen_agent_socket(path_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ListenFailureKind::Busy);

  ::close(foreign);  // the file stays behind, nobody listens: stale
  // The foreign socket file is still there, but nobody accepts on it any more, so it counts as
  // stale and must be replaced.
  auto taken = listen_agent_socket(path_);
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(connects(path_));
  ::close(taken->fd);
}

TEST_F(AgentSocketTest, NonSocketFilesAreNeverRemoved) {
  fs::create_directories(fs::path(path_).parent_path());
  fs::permissions(fs::path(path_).parent_path(), fs::perms::owner_all);
  auto target = dir_.path() / "elsewhere";
  // This file lies outside the socket folder and is the symlink case's target; its content must
  // survive, showing the link was not followed into a removal.
  std::ofstream(target) << "keep";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"regular file", [&] { std::ofstream(path_) << "keep"; }},
      {"directory", [&] { fs::create_directory(path_); }},
      {"symlink", [&] { fs::create_symlink(target, path_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto result = listen_agent_socket(path_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ListenFailureKind::Other);
    EXPECT_FALSE(result.error().text.empty());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
    // Clears the path between cases so each case starts with nothing at the path.
    fs::remove_all(path_);
  }
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(AgentSocketTest, RefusesAFolderOthersCanWrite) {
  auto folder = fs::path(path_).parent_path();
  fs::create_directories(folder);
  // perms::all gives 0777, so others can write to the folder and it must be refused.
  fs::permissions(folder, fs::perms::all);
  auto result = listen_agent_socket(path_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ListenFailureKind::Other);
  EXPECT_NE(result.error().text.find("not a private folder"), std::string::npos);
}

TEST(DefaultAgentSocketPath, UsesTheRuntimeFolderOrTheTmpFallback) {
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1234");
  EXPECT_EQ(default_agent_socket_path(), "/run/user/1234/vorlind/agent.sock");
  // A relative XDG_RUNTIME_DIR is ignored just as an unset one is; both fall back to the /tmp
  // folder named by the effective uid.
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(default_agent_socket_path(), "/tmp/vorlind-" + std::to_string(::geteuid()) + "/agent.sock");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_agent_socket_path(), "/tmp/vorlind-" + std::to_string(::geteuid()) + "/agent.sock");
}

}  // namespace
}  // namespace vorlind::platform
