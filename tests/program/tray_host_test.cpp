// A desktop may show no tray at all (plain openbox, some GNOME set-ups):
// then nothing brings a closed window back but a new start of the program,
// and the program says so where the user reads it: a line on standard
// output before the serving line (scripts/run reads it), and the Setup
// view. With a tray it says what the tray does.
#include <gtest/gtest.h>

#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kNoTrayLine[] =
    "vorlind: this desktop shows no tray: once the window is closed, start Vorlind again to bring it back";
constexpr char kNoTrayNote[] = "This desktop shows no tray: closing the window hides it, and starting Vorlind again";
constexpr char kTrayNote[] = "Close the window to hide to the tray. Quit from the tray to stop the agent.";

TEST(TrayHostTest, WithoutATrayTheProgramSaysHowItsWindowComesBack) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "a tray host" : "no tray host");
    ProgramSession session({.accessible = true, .tray = tray});
    ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
    auto set = session.harness({"set-policy-pin", "policy-pin-1"});
    ASSERT_FALSE(set.contains("error")) << set.dump();
    ASSERT_TRUE(session.start()) << session.stderr_text();
    std::vector<std::string> out;
    while (out.empty() || !out.back().starts_with("vorlind: SSH agent serving at ")) {
      auto line = session.read_output_line(30s);
      ASSERT_TRUE(line) << session.stderr_text();
      out.push_back(*line);
    }
    EXPECT_EQ(out.size(), tray ? 1u : 2u);
    if (!tray) EXPECT_EQ(out.front(), kNoTrayLine);

    PageDriver user(session);
    AccessiblePage& page = user.page();
    ASSERT_TRUE(user.click(node("push button", "Setup"))) << page.describe();
    auto says = [](std::string text) {
      return [text](const AccessibleNode& shown) { return shown.label().find(text) != std::string::npos; };
    };
    EXPECT_TRUE(page.wait_for(says(tray ? kTrayNote : kNoTrayNote))) << page.describe();

    // Closed, the window comes back when the program is started again.
    ASSERT_TRUE(session.close_main_window());
    ASSERT_TRUE(session.wait_main_window_viewable(false));
    EXPECT_EQ(session.run_to_end().exit_code, 0);
    EXPECT_TRUE(session.wait_main_window_viewable(true, 60s)) << session.stderr_text();
    EXPECT_TRUE(session.running());
    session.stop();
  }
}

}  // namespace
}  // namespace vorlind::testing
