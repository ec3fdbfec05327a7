// The real window as the user sees it: `vorlind` on swtpm under a private
// desktop, its page read back over the accessibility bus. Keys made before
// the start are listed, the agent pill says it runs, and a signature request
// from ssh-keygen shows in the Activity view.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/program/program_session.h"
#include "tests/support/child_process.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";

TEST(PageViewsTest, KeysAgentPillAndActivityInTheRealWindow) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  auto set = session.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  std::vector<std::string> public_keys;
  for (const char* name : {"laptop", "build server"}) {
    auto created = session.harness({"create", "--policy-pin", kPolicyPin, "--name", name, "--pin", "4321"});
    ASSERT_FALSE(created.contains("error")) << created.dump();
    public_keys.push_back(created["result"]["public_key"]);
  }

  ASSERT_TRUE(session.start()) << session.stderr_text();
  AccessiblePage& page = *session.page();

  // The Keys view lists both keys in order, and the pill says the agent runs.
  EXPECT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();
  auto key_card = [](std::string name) {
    return [name](const AccessibleNode& n) {
      return n.on_screen() && n.role == "push button" && n.name.starts_with(name + " SHA256:");
    };
  };
  auto laptop = page.wait_for(key_card("laptop"));
  auto server = page.wait_for(key_card("build server"));
  ASSERT_TRUE(laptop && server) << page.describe();
  EXPECT_LT(laptop->y, server->y);

  // A signature request: refused, as nobody can approve it here.
  std::filesystem::path message = session.home().root() / "message.txt";
  std::filesystem::path public_file = session.home().root() / "laptop.pub";
  std::ofstream(message) << "hello\n";
  std::ofstream(public_file) << public_keys[0] << "\n";
  ProgramOptions client;
  client.env = session.environment();
  auto signed_run =
      run_program({"ssh-keygen", "-Y", "sign", "-f", public_file.string(), "-n", "file", message.string()}, client);
  EXPECT_NE(signed_run.exit_code, 0);

  // The Activity view lists it: the request, then its refusal, newest first.
  auto activity = page.wait_for(node("push button", "Activity"));
  ASSERT_TRUE(activity) << page.describe();
  session.click(activity->center_x(), activity->center_y());
  auto row = [](std::string outcome) {
    return [outcome](const AccessibleNode& n) {
      return n.on_screen() && n.role == "push button" && n.name.find(" sign laptop ") != std::string::npos &&
             n.name.find(" ssh-keygen ") != std::string::npos && n.name.ends_with(" " + outcome);
    };
  };
  auto requested = page.wait_for(row("Requested"));
  ASSERT_TRUE(requested) << page.describe();
  auto refused = page.wait_for(row("Failed"));
  ASSERT_TRUE(refused) << page.describe();
  EXPECT_LT(refused->y, requested->y);
  session.stop();
}

// A screen reader reads the window again and again (here: the whole tree,
// with every node's text, states and screen extents, several times, through
// a view change). Standard error stays free of the accessibility layer's
// complaints: none of the window's accessible objects is asked for what it
// does not have.
TEST(PageViewsTest, AScreenReaderReadsTheWindowWithoutFloodingStandardError) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  auto set = session.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  ASSERT_TRUE(session.start()) << session.stderr_text();
  AccessiblePage& page = *session.page();
  ASSERT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();
  auto activity = page.wait_for(node("push button", "Activity"));
  ASSERT_TRUE(activity) << page.describe();
  session.click(activity->center_x(), activity->center_y());
  for (int reading = 0; reading < 5; ++reading) EXPECT_FALSE(page.snapshot().empty());
  auto window = session.main_window();
  ASSERT_TRUE(window);
  // Closed to the tray and read there, then opened again from the tray.
  ASSERT_TRUE(request_window_close(session.desktop()->display(), *window));
  ASSERT_TRUE(session.wait_window_viewable(*window, false));
  for (int reading = 0; reading < 3; ++reading) page.snapshot();
  auto menu = session.tray_menu();
  ASSERT_GE(menu.size(), 2u);
  session.tray()->click(menu[0].id);
  ASSERT_TRUE(session.wait_window_viewable(*window, true));
  EXPECT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();
  const std::string errors = session.stderr_text();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("WARNING"), std::string::npos) << errors;
  session.stop();
}

TEST(PageViewsTest, APageWhoseProcessCrashedIsLoadedAgain) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  auto set = session.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  auto created = session.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", "4321"});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  ASSERT_TRUE(session.start()) << session.stderr_text();
  AccessiblePage& page = *session.page();
  ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();

  // The page's process crashes; the window gets a new one with the page
  // loaded again, which lists the key and shows the agent's state.
  auto crashed = session.web_process();
  ASSERT_TRUE(crashed);
  ASSERT_EQ(::kill(*crashed, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return session.web_process().value_or(*crashed) != *crashed; }, 60s))
      << session.stderr_text();
  EXPECT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();
  EXPECT_TRUE(page.wait_for(node("status bar", "Agent running"))) << page.describe();
  EXPECT_NE(session.stderr_text().find("the page of window \"main\" stopped (its web process ended); loading it again"),
            std::string::npos)
      << session.stderr_text();
  EXPECT_TRUE(session.agent_answers());
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
