/*
 * Tests the /proc parsers on hand-written texts and ProcfsProcessInfo against this process, a
 * reaped child, a running child whose program file was removed, and fake procfs trees. The fake
 * trees live in temporary folders and hold only the files a case reads, since root_ may be any
 * folder laid out like /proc. Socket pairs exercise peer_credentials and peek_peer_input, and each
 * peek is followed by a real read to show it consumed nothing.
 */
#include "platform/pipe/process_info.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pipe/peer_credentials.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vorlind::platform {
namespace {

namespace fs = std::filesystem;

// Traced through parse_stat_parent: "42 (x y) S" runs out of fields after the state, "-3" fails
// parse_u32, and "42 x S 7" has no ')' at all. A parent of 0 comes back as is.
TEST(ParseStatParent, TakesTheFieldAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> parent;
  } cases[] = {
      {"42 (bash) S 7 42 42 0", 7},
      {"42 (a) b) (c) R 1234 1 1", 1234},  // command names may hold ") "
      {"42 (x) S 0 0", 0},
      {"42 (x y) S", std::nullopt},
      {"42 (x) S -3", std::nullopt},
      {"42 x S 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stat_parent(c.text), c.parent) << c.text;
  }
}

// Only the second number after "Uid:" counts; a status file with no Uid line, or a Uid line
// holding just the real uid, gives nothing.
TEST(ParseStatusUid, TakesTheEffectiveUid) {
  EXPECT_EQ(parse_status_effective_uid("Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5"), 1001u);
  EXPECT_EQ(parse_status_effective_uid("Name:\tx\n"), std::nullopt);
  EXPECT_EQ(parse_status_effective_uid("Uid:\t1000\n"), std::nullopt);
}

TEST(ProcfsProcessInfo, ReadsThisProcess) {
  ProcfsProcessInfo processes;
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(processes.image_path(self), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(processes.parent_pid(self), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(processes.user_id(self), current_user_id());
}

TEST(ProcfsProcessInfo, GoneProcessesAndPidZeroAreAbsent) {
  ProcfsProcessInfo processes;
  // The child exits and is reaped before the checks, so its /proc entry is gone by then; pid 0 is
  // refused before any file is read.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (std::uint32_t pid : {static_cast<std::uint32_t>(child), 0u}) {
    EXPECT_EQ(processes.image_path(pid), std::nullopt);
    EXPECT_EQ(processes.parent_pid(pid), std::nullopt);
    EXPECT_EQ(processes.user_id(pid), std::nullopt);
  }
}

TEST(ProcfsProcessInfo, NonUtf8PathsBecomeReplacementCharacters) {
  testing::TempDir root;
  fs::create_directory(root.path() / "77");
  // The 0xFF byte in the link target is not valid UTF-8, so image_path must return the three-byte
  // U+FFFD in its place.
  fs::create_symlink("/opt/t\xff" "ol", root.path() / "77" / "exe");
  // The stat file lets parent_pid be checked on the same fake tree; the parent field comes after
  // the state "S".
  std::ofstream(root.path() / "77" / "stat") << "77 (t) S 12 0";
  ProcfsProcessInfo processes(root.path());
  EXPECT_EQ(processes.image_path(77), "/opt/t\xEF\xBF\xBDol");
  EXPECT_EQ(processes.parent_pid(77), 12u);
}

// The kernel shows an executable that was replaced or removed since the
// process started (an upgrade) with " (deleted)" after its path.
TEST(ProcfsProcessInfo, DeletedExecutablesKeepTheirPath) {
  testing::TempDir root;
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/bash (deleted)", "/usr/bin/bash"},
      {"/opt/tool", "/opt/tool"},
      {"/opt/a (deleted) (deleted)", "/opt/a (deleted)"},  // one suffix is the kernel's
      {"/opt/(deleted)", "/opt/(deleted)"},
  };
  // Each case gets its own pid folder, because an exe link can be made only once per folder.
  std::uint32_t pid = 100;
  for (const auto& [target, path] : cases) {
    fs::create_directory(root.path() / std::to_string(pid));
    fs::create_symlink(target, root.path() / std::to_string(pid) / "exe");
    EXPECT_EQ(ProcfsProcessInfo(root.path()).image_path(pid), path) << target;
    ++pid;
  }
}

TEST(ProcfsProcessInfo, ARunningProgramWhoseFileWasRemoved) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "tool";
  // The test runs a private copy of sleep, so the file can be removed while the child still runs
  // it.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "tool", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ProcfsProcessInfo processes;
  const auto pid = static_cast<std::uint32_t>(child);
  // Waits until the child has exec'd the copy; before that, the child is still running the test
  // binary it inherited through fork.
  const bool started = testing::wait_until([&] { return processes.image_path(pid) == program.string(); });
  // Once the file is removed, the kernel appends " (deleted)" to the link target, and image_path
  // must strip it again.
  fs::remove(program);
  EXPECT_TRUE(started);
  EXPECT_EQ(processes.image_path(pid), program.string());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(PeerCredentials, ReportsTheConnectedProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto credentials = peer_credentials(pair[0]);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(credentials->uid, current_user_id());
  ::close(pair[0]);
  ::close(pair[1]);
  // -1 is no socket, so getsockopt fails and the result is absent.
  EXPECT_EQ(peer_credentials(-1), std::nullopt);
}

// Unread bytes come before the end of the stream: a request sent before the
// peer stopped sending is still data. A peer that closed the connection can
// receive nothing, whatever it left unread.
TEST(PeekPeerInput, TellsDataFromTheEndOfTheStream) {
  struct Case {
    const char* name;
    int peer_shutdown;  // -1: none; -2: close
    bool data_waiting;
    PeerInput input;
  } cases[] = {
      {"connected", -1, false, PeerInput::Nothing},
      {"request waiting", -1, true, PeerInput::Data},
      {"peer stopped sending", SHUT_WR, false, PeerInput::HungUp},
      {"peer stopped sending after a request", SHUT_WR, true, PeerInput::Data},
      {"peer stopped reading", SHUT_RD, false, PeerInput::Nothing},
      {"peer shut both sides", SHUT_RDWR, false, PeerInput::HungUp},
      {"peer closed", -2, false, PeerInput::HungUp},
      {"peer closed after a request", -2, true, PeerInput::HungUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The byte is written before any shutdown or close, so it waits in the stream ahead of the end
    // of the stream.
    if (c.data_waiting) ASSERT_EQ(::write(pair[1], "x", 1), 1);
    if (c.peer_shutdown == -2) {
      ::close(pair[1]);
      pair[1] = -1;
    } else if (c.peer_shutdown >= 0) {
      ASSERT_EQ(::shutdown(pair[1], c.peer_shutdown), 0);
    }
    // The expected result depends on both sides: unread data outranks the end of the stream, but
    // not a closed peer.
    EXPECT_EQ(peek_peer_input(pair[0]), c.input);
    if (c.data_waiting) {  // nothing was taken from the stream
      char byte = 0;
      EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 1);
    }
    ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
  }
}

}  // namespace
}  // namespace vorlind::platform
