// The page's web process may crash any number of times (an accessibility
// client walking a changing page has made WebKit's crash several times a
// minute): the program always loads the page again, pausing between loads
// when it keeps crashing, and at once when a PIN prompt needs the window.
// The page reopens the view the user had and says it was reloaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/program/page_driver.h"
#include "tests/program/one_key_program.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kReloadNote[] = "This window was reloaded because its page stopped unexpectedly.";

class PageCrashTest : public OneKeyProgramTest {
 protected:
  // The web process crashes as WebKit's does (a segmentation fault); the
  // crashed process, once it is gone. JavaScriptCore's own handler takes a
  // signal sent from outside (there is no fault for it to handle) and puts
  // the default action back, so the next one ends the process.
  std::optional<pid_t> crash_page() {
    auto crashed = session_.web_process();
    if (!crashed) return std::nullopt;
    auto gone = [&] { return session_.web_process() != crashed; };
    for (int sent = 0; sent < 10 && !gone(); ++sent) {
      if (::kill(*crashed, SIGSEGV) != 0) return std::nullopt;
      wait_until(gone, 2s);
    }
    if (!wait_until(gone, 60s)) return std::nullopt;
    return crashed;
  }
};

TEST_F(PageCrashTest, APageThatKeepsCrashingIsLoadedAgainAndShowsThePrompt) {
  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  auto window = session_.main_window();
  ASSERT_TRUE(window);
  PageDriver user(session_);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();
  ASSERT_TRUE(user.click(node("push button", "Activity"))) << page.describe();
  ASSERT_TRUE(page.wait_for(node("heading", "Activity"))) << page.describe();

  // Six crashes in a row, each once the page is back (the view the user
  // had, read from the program): every time the page comes back, sooner or
  // later.
  for (int crash = 1; crash <= 6; ++crash) {
    auto crashed = crash_page();
    ASSERT_TRUE(crashed) << "crash " << crash << ": " << session_.stderr_text();
    ASSERT_TRUE(wait_until([&] { return session_.web_process().value_or(*crashed) != *crashed; }, 60s))
        << "crash " << crash << ": the page is not loaded again\n"
        << session_.stderr_text();
    ASSERT_TRUE(page.wait_for(node("heading", "Activity"))) << "crash " << crash << ": " << page.describe() << session_.stderr_text();
    ASSERT_TRUE(page.wait_for(node("status bar", "Agent running"))) << "crash " << crash << ": " << page.describe();
  }
  // It says why it looks fresh.
  EXPECT_TRUE(page.wait_for(node("status bar", kReloadNote))) << page.describe();

  // In the tray, the page crashes once more: a signature's prompt brings the
  // window up with its page loaded again, and the typed PIN signs.
  ASSERT_TRUE(session_.close_main_window());
  ASSERT_TRUE(session_.wait_main_window_viewable(false));
  ASSERT_TRUE(crash_page()) << session_.stderr_text();
  auto signer = start_signing();
  ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s)) << session_.stderr_text();
  ASSERT_NO_FATAL_FAILURE(type_pin_and_sign(user, *signer));
  EXPECT_TRUE(session_.agent_answers());
  session_.stop();
}

}  // namespace
}  // namespace vorlind::testing
