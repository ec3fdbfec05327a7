// Another agent already serves the socket path: the program starts all the
// same and takes the path over once the other agent stops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/program/program_session.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramSocketTest, StartsBesideAnotherAgentAndTakesOverWhenItStops) {
  ProgramSession session;
  ASSERT_TRUE(session.ready());
  ASSERT_FALSE(session.harness({"set-policy-pin", "policy-pin-1"}).contains("error"));
  auto created = session.harness({"create", "--policy-pin", "policy-pin-1", "--name", "laptop", "--pin", "1234"});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  std::string key_line = created["result"].value("public_key", "");

  // OpenSSH's own agent on our path, with no keys.
  fs::create_directories(session.socket_path().parent_path());
  fs::permissions(session.socket_path().parent_path(), fs::perms::owner_all);
  ProgramOptions other_options;
  other_options.env = session.environment();
  BackgroundProgram other({"ssh-agent", "-D", "-a", session.socket_path().string()}, other_options);
  ASSERT_TRUE(wait_until([&] { return session.ssh_add({"-l"}).exit_code == 1; }, 10s));

  session.launch();
  // The program runs with its window and tray while the other agent serves.
  auto window = session.main_window();
  ASSERT_TRUE(window) << session.stderr_text();
  EXPECT_EQ(session.tray_menu().size(), 2u);
  EXPECT_TRUE(session.running());
  auto listed = session.ssh_add({"-L"});
  EXPECT_EQ(listed.exit_code, 1) << "the other agent still answers: " << listed.out;

  other.stop();
  ASSERT_TRUE(wait_until([&] { return session.ssh_add({"-L"}).out == key_line + "\n"; }, 30s))
      << session.stderr_text();
  EXPECT_TRUE(session.running());
}

}  // namespace
}  // namespace vorlind::testing
