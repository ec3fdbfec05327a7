// No death of the page's process ends the agent or refuses a client, at any
// moment: also while it starts, before it has told WebKit who it is (WebKit
// then ends the whole process it runs in, which is why that process is not
// the agent's). Clients ask the agent all along; afterwards the next
// signature's prompt appears and the PIN typed there signs, also when the
// page's process dies while the prompt is shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <iostream>
#include <set>
#include <stop_token>
#include <thread>

#include "tests/program/one_key_program.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PageKillTest : public OneKeyProgramTest {
 protected:
  // The next web process of the page that was not seen before, as soon as it
  // shows (polled every millisecond). Meanwhile the user opens the window
  // from the tray now and then, which loads its page at once (a page that
  // keeps dying is otherwise loaded again after growing pauses).
  std::optional<pid_t> next_page_process(std::set<pid_t>& seen, int open_item) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto next_open = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto pid = session_.web_process(); pid && seen.insert(*pid).second) return pid;
      if (std::chrono::steady_clock::now() >= next_open) {
        session_.tray()->click(open_item);
        next_open = std::chrono::steady_clock::now() + 500ms;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // How often the window's process itself was ended, as the program says.
  std::size_t window_process_deaths() const {
    const std::string text = session_.stderr_text();
    std::size_t count = 0;
    for (auto at = text.find("the window's process ("); at != std::string::npos;
         at = text.find("the window's process (", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(PageKillTest, NoDeathOfThePagesProcessEndsTheAgentOrRefusesAClient) {
  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u);
  ASSERT_TRUE(session_.page()->wait_for(node("heading", "laptop"))) << session_.page()->describe();

  // Clients ask for the keys the whole time; every one gets an answer.
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::jthread clients([&](std::stop_token done) {
    while (!done.stop_requested()) {
      const int code = session_.ssh_add({"-l"}).exit_code;
      (code == 0 || code == 1 ? answered : refused)++;
    }
  });

  // The page's process killed as it appears, a quarter of a second and a
  // second after, ten times each.
  std::set<pid_t> seen;
  const struct {
    const char* when;
    std::chrono::milliseconds after;
  } moments[] = {{"at once", 0ms}, {"after 0.25 s", 250ms}, {"after 1 s", 1000ms}};
  for (const auto& moment : moments) {
    for (int kill = 1; kill <= 10; ++kill) {
      auto page = next_page_process(seen, menu[0].id);
      ASSERT_TRUE(page) << moment.when << ", kill " << kill << ": no page process came\n" << session_.stderr_text();
      std::this_thread::sleep_for(moment.after);
      ::kill(*page, SIGKILL);
      ASSERT_TRUE(session_.running()) << moment.when << ", kill " << kill << "\n" << session_.stderr_text();
    }
  }
  // Every three seconds for a minute, whatever state the page is in.
  for (int kill = 1; kill <= 20; ++kill) {
    std::this_thread::sleep_for(3s);
    if (auto page = session_.web_process()) ::kill(*page, SIGKILL);
    ASSERT_TRUE(session_.running()) << "periodic kill " << kill << "\n" << session_.stderr_text();
  }
  clients.request_stop();
  clients.join();
  EXPECT_EQ(refused, 0) << session_.stderr_text();
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(session_.running());
  std::cout << "the window's process was ended " << window_process_deaths() << " times; the agent answered "
            << answered << " clients" << std::endl;

  // The next signature: its prompt appears; the page's process dies while
  // it is shown; the prompt comes back with the page and the PIN signs.
  session_.tray()->click(menu[0].id);
  auto signer = start_signing();
  ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s)) << session_.stderr_text();
  PageDriver user(session_);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe() << session_.stderr_text();
  auto shown = session_.web_process();
  ASSERT_TRUE(shown);
  ::kill(*shown, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return session_.web_process().value_or(*shown) != *shown; }, 60s))
      << session_.stderr_text();
  ASSERT_NO_FATAL_FAILURE(type_pin_and_sign(user, *signer));
  EXPECT_TRUE(session_.agent_answers());
  session_.stop();
}

}  // namespace
}  // namespace vorlind::testing
