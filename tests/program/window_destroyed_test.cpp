// A main window destroyed from outside the program (xdotool windowclose
// destroys the X window without asking, as a crashed window manager or a
// session tool may): the program and its agent go on, and the window is
// made again, with its page, the next time it is needed: the tray's "open"
// or a PIN prompt. A PIN prompt waiting when the window goes ends as a
// refusal, as when the window is closed.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/program/one_key_program.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


class WindowDestroyedTest : public OneKeyProgramTest {
 protected:
  // Destroys the main window from outside and waits until it is gone; the
  // process that showed it, which ends with it.
  long destroy() {
    auto window = session_.main_window();
    EXPECT_TRUE(window);
    if (!window) return 0;
    const long shown_by = session_.window_pid(*window);
    session_.xdotool({"windowclose", std::to_string(*window)});
    EXPECT_TRUE(wait_until(
        [&] {
          auto now = session_.main_window(0ms);
          return !now || session_.window_pid(*now) != shown_by;
        },
        30s));
    return shown_by;
  }

  // The window on screen again, a new one (shown by another process: the X
  // server may give it the old one's id), with its page working.
  bool wait_window_back(long old_process) {
    std::optional<unsigned long> window;
    bool back = wait_until(
        [&] { return (window = session_.main_window(0ms)) && session_.window_pid(*window) != old_process; }, 60s);
    EXPECT_TRUE(back) << session_.stderr_text();
    return back && session_.wait_main_window_viewable(true, 60s);
  }
};

TEST_F(WindowDestroyedTest, TheWindowComesBackFromTheTrayAndForAPinPrompt) {
  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u);
  ASSERT_TRUE(session_.main_window());
  AccessiblePage& page = *session_.page();
  ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();

  // Gone from outside: the agent serves on, the tray's "open" makes the
  // window again, and its page shows the keys and the agent's state.
  const long first = destroy();
  ASSERT_NE(first, 0);
  EXPECT_TRUE(session_.agent_answers());
  ASSERT_TRUE(session_.tray()->click(menu[0].id)) << session_.stderr_text();
  ASSERT_TRUE(wait_window_back(first));
  EXPECT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();
  EXPECT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();

  // Gone again: a PIN prompt makes it, the PIN typed there signs.
  const long second = destroy();
  ASSERT_NE(second, 0);
  auto signing = start_signing();
  ASSERT_TRUE(wait_window_back(second));
  PageDriver user(session_);
  ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe();
  ASSERT_TRUE(user.type_into_focused(field("PIN"), pin_)) << page.describe();
  user.key("Return");
  ASSERT_TRUE(wait_until([&] { return !signing->running(); }, 60s));
  EXPECT_TRUE(fs::exists(dir() / "message.txt.sig")) << session_.stderr_text();

  // Destroyed while a prompt waits: the prompt ends at once as a refusal.
  signing = start_signing();
  ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe();
  ASSERT_NE(destroy(), 0);
  ASSERT_TRUE(wait_until([&] { return !signing->running(); }, 60s));
  EXPECT_FALSE(fs::exists(dir() / "message.txt.sig"));

  // Only Quit ends the program.
  EXPECT_TRUE(session_.running());
  EXPECT_TRUE(session_.agent_answers());
  session_.tray()->click(menu[1].id);
  EXPECT_EQ(session_.wait_exit(20s), 0) << session_.stderr_text();
}

}  // namespace
}  // namespace vorlind::testing
