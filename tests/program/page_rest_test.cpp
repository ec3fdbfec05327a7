// At rest in the tray the program keeps no page: once its window is hidden
// after a PIN was typed, the window's process and with it the page's web and
// network processes are ended (their memory held the typed PIN as page
// strings), the program itself never having loaded the web engine, and the
// next prompt shows the window again with its page, on the view the user had.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/program/page_driver.h"
#include "tests/program/one_key_program.h"
#include "tests/program/process_memory.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Distinctive enough that nothing else in memory can look like it.
constexpr char kPin[] = "wk3restpinjr82";

class PageRestTest : public OneKeyProgramTest {
 protected:
  PageRestTest() : OneKeyProgramTest(kPin) {}

  // ssh-keygen signs through the agent; the prompt shows the window, where
  // the user types the key's PIN. True once the signature is made.
  bool sign_with_typed_pin() {
    auto signer = start_signing();
    PageDriver user(session_);
    if (!session_.wait_main_window_viewable(true, 60s)) return false;
    if (!user.page().wait_for(node("dialog", "Unlock key"))) return false;
    if (!user.type_into_focused(field("PIN"), kPin)) return false;
    user.key("Return");
    if (!wait_until([&] { return !signer->running(); }, 60s)) return false;
    const int status = signer->stop();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(dir() / "message.txt.sig");
  }
};

TEST_F(PageRestTest, AHiddenWindowKeepsNoPageAndTheNextPromptBringsItBack) {
  ASSERT_EQ(::geteuid(), 0u) << "reading another process's memory needs root";
  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  auto window = session_.main_window();
  ASSERT_TRUE(window);
  PageDriver user(session_);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();
  ASSERT_TRUE(user.click(node("push button", "Activity"))) << page.describe();
  ASSERT_TRUE(page.wait_for(node("heading", "Activity"))) << page.describe();

  for (int signature = 1; signature <= 2; ++signature) {
    ASSERT_TRUE(sign_with_typed_pin())
        << "signature " << signature << ": " << page.describe() << session_.stderr_text()
        << read_file(dir() / "ssh-keygen.err");
    // The user closes the window: the page and its processes go, and with
    // them the typed PIN.
    ASSERT_TRUE(session_.close_main_window());
    ASSERT_TRUE(session_.wait_main_window_viewable(false));
    ASSERT_TRUE(wait_until(
        [&] { return !session_.window_process() && !session_.web_process() && !session_.network_process(); }, 60s))
        << "signature " << signature << ": the window's or the page's processes are still there\n"
        << session_.stderr_text();
    EXPECT_EQ(process_tree(session_.pid()).size(), 1u);
    EXPECT_EQ(read_file("/proc/" + std::to_string(session_.pid()) + "/maps").find("libwebkit"), std::string::npos)
        << "the program itself has the web engine loaded";
    for (pid_t pid : process_tree(session_.pid())) {
      ASSERT_TRUE(process_memory_readable(pid)) << pid;
      auto hits = find_in_process_memory(pid, kPin);
      EXPECT_TRUE(hits.empty()) << "signature " << signature << ": " << hits.size() << " copies of the PIN in "
                                << read_file("/proc/" + std::to_string(pid) + "/comm") << describe(hits);
    }
    EXPECT_TRUE(session_.agent_answers());
  }
  EXPECT_NE(session_.stderr_text().find("vorlind: the page of window \"main\" was ended while the window is hidden\n"),
            std::string::npos)
      << session_.stderr_text();
  // Shown from the tray, the page comes back on the view the user had.
  auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u);
  ASSERT_TRUE(session_.tray()->click(menu[0].id)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s)) << session_.stderr_text();
  EXPECT_TRUE(page.wait_for(node("heading", "Activity"))) << page.describe();
  EXPECT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();
  session_.stop();
}

}  // namespace
}  // namespace vorlind::testing
