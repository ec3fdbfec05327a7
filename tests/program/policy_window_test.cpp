// The policy PIN set and a key created through the real window, as a user
// does it: `vorlind` on swtpm under a private desktop, controls found by
// what a screen reader reports, clicked with the mouse, PINs typed through
// xdotool. The new key is then served by the agent. A key file that the
// trusted list does not name is set aside at start, and the window says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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

// A key file that no record of the verified list names (here a copy of a
// real key under another key's name, as a restored backup leaves a newer
// key) is moved aside at start. The Keys view names it, where it went and
// the document that says how to return it, and so does the page loaded again
// after its process ended: the program keeps what it set aside.
TEST(PolicyWindowTest, AKeyFileSetAsideAtStartIsNamedInTheWindow) {
  namespace fs = std::filesystem;
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  auto set = session.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  auto created = session.harness({"create", "--policy-pin", kPolicyPin, "--name", "listed", "--pin", kKeyPin});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  const fs::path keys = session.home().data_home() / "io.vorlind.agent" / "tpm-keys";
  const std::string planted = "vorlind-5e7a51de5e7a51de5e7a51de5e7a51de";
  fs::copy_file(keys / created["result"]["id"].get<std::string>(), keys / planted);
  const std::string aside = (keys / "set-aside" / planted).string();

  ASSERT_TRUE(session.start()) << session.stderr_text();
  ASSERT_TRUE(fs::exists(aside)) << session.stderr_text();
  EXPECT_FALSE(fs::exists(keys / planted));
  EXPECT_NE(session.stderr_text().find("TPM key " + planted + " is listed by no record of "), std::string::npos)
      << session.stderr_text();

  AccessiblePage& page = *session.page();
  auto names_it = [&] {
    EXPECT_TRUE(page.wait_for(node_containing("Keys set aside."))) << page.describe();
    EXPECT_TRUE(page.wait_for(node_containing(planted))) << page.describe();
    EXPECT_TRUE(page.wait_for(node_containing(aside))) << page.describe();
    EXPECT_TRUE(page.wait_for(node_containing("SECURITY-MIGRATION.md"))) << page.describe();
    EXPECT_TRUE(page.wait_for(node("heading", "listed"))) << page.describe();
  };
  names_it();

  auto crashed = session.web_process();
  ASSERT_TRUE(crashed);
  ASSERT_EQ(::kill(*crashed, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return session.web_process().value_or(*crashed) != *crashed; }, 60s))
      << session.stderr_text();
  names_it();
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
