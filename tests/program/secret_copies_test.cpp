// PINs typed into the real window leave no copy behind in the program: after
// the policy PIN was set, a key created and a signature approved with the
// key's PIN, none of those PINs can be found anywhere in the program's
// memory. The page's own process (WebKit's web process) is a process of its
// own and is not searched. Other processes of the user cannot read the
// program's memory at all (it is not dumpable: no core file, no ptrace).
#include <gtest/gtest.h>

#include <fstream>

#include "tests/program/page_driver.h"
#include "tests/program/process_memory.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Distinctive enough that nothing else in memory can look like them, and
// typed without a modifier key.
constexpr char kPolicyPin[] = "qz7policyxv41lm";
constexpr char kKeyPin[] = "wk3keypinjr82";

// The user's processes as an ordinary user has them: without the right to
// trace what they do not own (root keeps every other right, so the files
// of the test stay reachable).
const std::vector<std::string> kWithoutPtrace{"setpriv", "--bounding-set=-sys_ptrace", "--"};

// Whether a process of the same user, without special rights, may open the
// other's memory as a debugger does.
bool memory_open_to_same_user(pid_t pid) {
  std::vector<std::string> argv = kWithoutPtrace;
  argv.insert(argv.end(), {"sh", "-c", "exec 3< /proc/" + std::to_string(pid) + "/mem"});
  return run_program(argv, ProgramOptions{}).exit_code == 0;
}

TEST(SecretCopiesTest, TypedPinsLeaveNoCopyInTheProgramsMemory) {
  ASSERT_EQ(::geteuid(), 0u) << "reading another process's memory needs root";
  PolkitSession polkit(PolkitRule::Yes, presence_action_file());
  ASSERT_TRUE(polkit.ready()) << polkit.log();
  ProgramSession session({.accessible = true, .launcher = kWithoutPtrace});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  ASSERT_TRUE(session.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit.bus_address()}})) << session.stderr_text();

  // Other processes of the same user cannot read it; they can read an
  // ordinary process of that user.
  std::vector<std::string> sleeper = kWithoutPtrace;
  sleeper.insert(sleeper.end(), {"sh", "-c", "echo started; exec sleep 600"});
  BackgroundProgram ordinary(sleeper, ProgramOptions{});
  ASSERT_EQ(ordinary.read_line(30s), "started");  // setpriv has taken the right away
  EXPECT_TRUE(memory_open_to_same_user(ordinary.pid()));
  EXPECT_FALSE(memory_open_to_same_user(session.pid()));

  // The policy PIN chosen, then a key created with its PIN, in the page.
  PageDriver user(session);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(page.wait_for(node("dialog", "Trust the current key policy?"))) << page.describe();
  ASSERT_TRUE(user.fill(field("CHOOSE A GLOBAL POLICY PIN (min 8 characters)"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.fill_next(field("CONFIRM POLICY PIN"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Set policy PIN, trust, and seal"))) << page.describe();
  ASSERT_TRUE(page.wait_gone(node("dialog", "Trust the current key policy?"))) << page.describe();
  ASSERT_TRUE(user.click(button("New Key"))) << page.describe();
  ASSERT_TRUE(user.fill(field("NAME"), "memory key")) << page.describe();
  ASSERT_TRUE(user.fill(field("CHOOSE A PIN (min 4 characters)"), kKeyPin)) << page.describe();
  ASSERT_TRUE(user.fill_next(field("CONFIRM PIN"), kKeyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Create in TPM"))) << page.describe();
  ASSERT_TRUE(page.wait_for(node("dialog", "Confirm policy change"))) << page.describe();
  ASSERT_TRUE(user.fill(field("POLICY PIN"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Confirm change"))) << page.describe();
  ASSERT_TRUE(wait_until([&] { return session.ssh_add({"-L"}).exit_code == 0; }, 60s)) << session.stderr_text();

  // A signature approved with the key's PIN, typed into the prompt.
  fs::path public_file = session.home().root() / "memory-key.pub";
  fs::path message = session.home().root() / "message.txt";
  std::ofstream(public_file) << session.ssh_add({"-L"}).out;
  std::ofstream(message) << "sign me\n";
  ProgramOptions client;
  client.env = session.environment();
  BackgroundProgram signer({"ssh-keygen", "-Y", "sign", "-f", public_file.string(), "-n", "file", message.string()},
                           client, session.home().root() / "ssh-keygen.err");
  ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe() << session.stderr_text()
                                                           << read_file(session.home().root() / "ssh-keygen.err")
                                                           << read_file(session.data_folder() / "activity.jsonl");
  ASSERT_TRUE(user.type_into_focused(field("PIN"), kKeyPin)) << page.describe();
  user.key("Return");
  ASSERT_TRUE(wait_until([&] { return !signer.running(); }, 60s));
  ASSERT_TRUE(fs::exists(message.string() + ".sig")) << session.stderr_text();

  // The search sees the program's memory: the key's name, which took the
  // same way as its PIN, is there.
  ASSERT_TRUE(process_memory_readable(session.pid()));
  EXPECT_FALSE(find_in_process_memory(session.pid(), "memory key").empty());
  for (const char* pin : {kPolicyPin, kKeyPin}) {
    auto hits = find_in_process_memory(session.pid(), pin);
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of " << pin << ":\n" << describe(hits);
  }
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
