// The policy PIN set and a key created through the real window, as a user
// does it: `vorlind` on swtpm under a private desktop, controls found by
// what a screen reader reports, clicked with the mouse, PINs typed through
// xdotool. The new key is then served by the agent.
#include <gtest/gtest.h>
#include <string>

#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kKeyPin[] = "482916";

TEST(PolicyWindowTest, SetThePolicyPinAndCreateAKeyInThePage) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  ASSERT_TRUE(session.start()) << session.stderr_text();
  PageDriver user(session);
  AccessiblePage& page = user.page();

  // A new store asks to trust its (empty) policy and to choose the policy PIN.
  ASSERT_TRUE(page.wait_for(node("dialog", "Trust the current key policy?"))) << page.describe();
  ASSERT_TRUE(user.fill(field("CHOOSE A GLOBAL POLICY PIN (min 8 characters)"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.fill_next(field("CONFIRM POLICY PIN"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Set policy PIN, trust, and seal"))) << page.describe();
  ASSERT_TRUE(page.wait_gone(node("dialog", "Trust the current key policy?"))) << page.describe();

  // New Key: a name, the key's PIN twice, Create; then the policy PIN. The
  // button stays greyed out after the trust dialog closes until the page has
  // read the new policy state; the click waits for it, as a user does.
  // WebKit's page process has been seen to end while a screen reader reads a
  // changing page; the program then loads the page again, and a user whose
  // click went with the old page clicks once more.
  ASSERT_TRUE(user.click(button("New Key"))) << page.describe();
  if (!page.wait_for(node("dialog", "New key")) &&
      session.stderr_text().find("stopped (its web process ended)") != std::string::npos) {
    ASSERT_TRUE(user.click(button("New Key"))) << page.describe();
  }
  ASSERT_TRUE(page.wait_for(node("dialog", "New key"))) << page.describe() << session.stderr_text();
  ASSERT_TRUE(user.fill(field("NAME"), "window key")) << page.describe();
  ASSERT_TRUE(user.fill(field("CHOOSE A PIN (min 4 characters)"), kKeyPin)) << page.describe();
  ASSERT_TRUE(user.fill_next(field("CONFIRM PIN"), kKeyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Create in TPM"))) << page.describe();
  ASSERT_TRUE(page.wait_for(node("dialog", "Confirm policy change"))) << page.describe();
  ASSERT_TRUE(user.fill(field("POLICY PIN"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Confirm change"))) << page.describe();

  // The agent serves it, and the Keys view lists it. (The page is read only
  // once the key exists: WebKit's page process has been seen to crash when
  // read while it replaces the dialog and the list.)
  ASSERT_TRUE(wait_until([&] { return session.ssh_add({"-L"}).exit_code == 0; }, 60s)) << session.stderr_text();
  auto card = page.wait_for([](const AccessibleNode& n) {
    return n.on_screen() && n.role == "push button" && n.name.starts_with("window key SHA256:");
  });
  ASSERT_TRUE(card) << page.describe() << session.stderr_text();
  auto listed = session.ssh_add({"-L"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  // One writer at a time: the store is read back once the program has ended.
  session.stop();
  auto state = session.harness({"state"})["state"];
  ASSERT_EQ(state["keys"].size(), 1u) << state.dump();
  EXPECT_EQ(state["keys"][0]["name"], "window key");
  EXPECT_EQ(listed.out, state["keys"][0]["public_key"].get<std::string>() + "\n");
  EXPECT_EQ(state["authentication"]["state"], "locked");
}

}  // namespace
}  // namespace vorlind::testing
