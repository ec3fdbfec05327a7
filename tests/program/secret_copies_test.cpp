// PINs typed into the real window leave no copy behind in the program: after
// the policy PIN was set, a key created and a signature approved with the
// key's PIN, none of those PINs can be found anywhere in the program's
// memory. Other processes of the user cannot read the program's memory at
// all (it is not dumpable: no core file, no ptrace), nor that of the page's
// web process, which holds the PINs as page strings that nothing can wipe;
// how many of those are left in each of the page's processes is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include "tests/program/page_driver.h"
#include "tests/program/process_memory.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/other_user.h"
#include "tests/support/polkit_session.h"
#include "tests/support/temp_dir.h"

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

TEST(SecretCopiesTest, TypedPinsLeaveNoCopyInTheProgramAndThePagesProcessIsClosed) {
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
  // same way as its PIN, is there. Nor does the process that shows the
  // window keep one: it hands the page's messages on sealed, and nobody else
  // of the user can read it either.
  ASSERT_TRUE(process_memory_readable(session.pid()));
  EXPECT_FALSE(find_in_process_memory(session.pid(), "memory key").empty());
  auto shows_window = session.window_process();
  ASSERT_TRUE(shows_window);
  EXPECT_FALSE(memory_open_to_same_user(*shows_window));
  for (pid_t pid : {session.pid(), *shows_window}) {
    ASSERT_TRUE(process_memory_readable(pid));
    for (const char* pin : {kPolicyPin, kKeyPin}) {
      auto hits = find_in_process_memory(pid, pin);
      EXPECT_TRUE(hits.empty()) << hits.size() << " copies of " << pin << " in "
                                << read_file("/proc/" + std::to_string(pid) + "/comm") << ":\n"
                                << describe(hits);
    }
  }

  // The page's web process held the typed PINs as page strings: other
  // processes of the user cannot read it either. Its network process never
  // sees a page message.
  auto web = session.web_process();
  auto network = session.network_process();
  ASSERT_TRUE(web);
  EXPECT_FALSE(memory_open_to_same_user(*web));
  EXPECT_THAT(read_file("/proc/" + std::to_string(*web) + "/maps"),
              ::testing::HasSubstr("/web-process-extensions/libvorlind-web-process.so"));
  // What is left of the PINs there, for the record: the engine frees page
  // strings when it collects garbage and their bytes stay until reused, so
  // the figures vary from run to run.
  for (auto [process, pid] : {std::pair{"web process", web}, {"network process", network}}) {
    if (!pid) {
      std::cout << "[ PIN copies ] no " << process << "\n";
      continue;
    }
    ASSERT_TRUE(process_memory_readable(*pid)) << process;
    std::cout << "[ PIN copies ] " << process << " (" << (memory_open_to_same_user(*pid) ? "open" : "closed")
              << " to the user's other processes):";
    std::string details;
    for (auto [name, pin] : {std::pair{"policy PIN", kPolicyPin}, {"key PIN", kKeyPin}}) {
      auto hits = find_in_process_memory(*pid, pin);
      std::cout << " " << hits.size() << " of the " << name << ";";
      details += describe(hits);
    }
    std::cout << "\n" << details << std::flush;
  }
  session.stop();
}

// The page's process loads the library that closes it only from a folder
// that nobody but the user and root can change: a copy of the program whose
// library folder others may write to runs its page without it (anyone could
// have put a library there), and says so on standard error. A folder that
// only the user's private group may write to (as a umask of 002 makes every
// folder of a build) is the user's alone: its library is loaded.
TEST(SecretCopiesTest, ALibraryFolderOthersCouldChangeIsNotLoaded) {
  ASSERT_EQ(::geteuid(), 0u) << "the program runs as root, whose private group is root's";
  const group* roots = ::getgrgid(0);
  ASSERT_TRUE(roots != nullptr && roots->gr_mem[0] == nullptr) << "root's group lists other members";
  const OtherUser other = ensure_other_user();
  const struct {
    const char* name;
    fs::perms perms;
    gid_t group;
    std::string refusal;  // empty: loaded
  } cases[] = {
      {"anyone may change it", fs::perms::all, 0, "can be changed by other users"},
      {"another user's group may change it", fs::perms::all & ~fs::perms::others_write, other.gid,
       "can be changed by its group, which is not this user's private group"},
      {"only the user's private group may change it", fs::perms::all & ~fs::perms::others_write, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    const fs::path bin = copy.path() / "bin";
    const fs::path libraries = bin / "web-process-extensions";
    fs::create_directory(bin);
    fs::copy_file(vorlind_program(), bin / "vorlind");
    fs::copy_file(fs::path(vorlind_program()).parent_path() / "vorlind-window", bin / "vorlind-window");
    fs::copy(fs::path(vorlind_program()).parent_path() / "web-process-extensions", libraries);
    ASSERT_EQ(::chown(libraries.c_str(), 0, c.group), 0);
    fs::permissions(libraries, c.perms);
    ASSERT_FALSE(fs::is_empty(libraries));

    ProgramSession session({.accessible = true, .launcher = kWithoutPtrace, .program = (bin / "vorlind").string()});
    ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
    ASSERT_TRUE(session.start()) << session.stderr_text();
    // The page has loaded, so its process has started.
    ASSERT_TRUE(session.page()->wait_for(node("dialog", "Trust the current key policy?"))) << session.page()->describe();
    auto web = session.web_process();
    ASSERT_TRUE(web);
    const std::string maps = read_file("/proc/" + std::to_string(*web) + "/maps");

    // Where a new key's PIN is typed, the window says whether others can
    // read it.
    PageDriver user(session);
    AccessiblePage& page = user.page();
    ASSERT_TRUE(user.fill(field("CHOOSE A GLOBAL POLICY PIN (min 8 characters)"), kPolicyPin)) << page.describe();
    ASSERT_TRUE(user.fill_next(field("CONFIRM POLICY PIN"), kPolicyPin)) << page.describe();
    ASSERT_TRUE(user.click(button("Set policy PIN, trust, and seal"))) << page.describe();
    ASSERT_TRUE(page.wait_gone(node("dialog", "Trust the current key policy?"))) << page.describe();
    ASSERT_TRUE(user.click(button("New Key"))) << page.describe();
    ASSERT_TRUE(page.wait_for(field("CHOOSE A PIN (min 4 characters)"))) << page.describe();
    // The note may lie below the dialog's fold: found on screen or not.
    const NodeMatch note = [](const AccessibleNode& shown) {
      return shown.label().find("Other programs you run can read what is typed in this window") != std::string::npos;
    };
    if (c.refusal.empty()) {
      for (const AccessibleNode& shown : page.snapshot()) EXPECT_FALSE(note(shown)) << shown.label();
    } else {
      EXPECT_TRUE(page.wait_for(note, 10s)) << page.describe();
    }
    if (c.refusal.empty()) {
      EXPECT_THAT(session.stderr_text(), ::testing::Not(::testing::HasSubstr("loads no library")));
      EXPECT_THAT(maps, ::testing::HasSubstr(libraries.string() + "/libvorlind-web-process.so"));
      EXPECT_FALSE(memory_open_to_same_user(*web));
    } else {
      EXPECT_THAT(session.stderr_text(),
                  ::testing::HasSubstr("vorlind: the page's process loads no library: \"" + libraries.string() +
                                       "\" " + c.refusal +
                                       "; other programs of the user can read what is typed into the window (PINs "
                                       "included) from that process\n"));
      EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("web-process-extensions")));
      EXPECT_TRUE(memory_open_to_same_user(*web));
    }
    session.stop();
  }
}

// Whether the page's process may load that library is decided again for
// every new page, and the window is told each time: a page loaded after its
// process died, or after a rest in the tray, runs without the library when
// its folder has meanwhile become changeable by others (and says so where
// PINs are typed), and with it again once the folder is the user's alone.
TEST(SecretCopiesTest, TheLibraryFolderIsJudgedAgainForEveryNewPage) {
  ASSERT_EQ(::geteuid(), 0u) << "the program runs as root, whose private group is root's";
  TempDir copy;
  const fs::path bin = copy.path() / "bin";
  const fs::path libraries = bin / "web-process-extensions";
  fs::create_directory(bin);
  for (const char* program : {"vorlind", "vorlind-window"}) {
    fs::copy_file(fs::path(vorlind_program()).parent_path() / program, bin / program);
  }
  fs::copy(fs::path(vorlind_program()).parent_path() / "web-process-extensions", libraries);
  const fs::perms users_own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(libraries, users_own);
  const std::string library = libraries.string() + "/libvorlind-web-process.so";
  auto loads_library = [&](pid_t web) {
    return read_file("/proc/" + std::to_string(web) + "/maps").find(library) != std::string::npos;
  };
  const std::string refusal = "vorlind: the page's process loads no library: \"" + libraries.string() +
                              "\" can be changed by other users";

  ProgramSession session({.accessible = true, .program = (bin / "vorlind").string()});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  ASSERT_TRUE(session.start()) << session.stderr_text();
  PageDriver user(session);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(page.wait_for(node("dialog", "Trust the current key policy?"))) << page.describe();
  auto web = session.web_process();
  ASSERT_TRUE(web);
  EXPECT_TRUE(loads_library(*web));

  const NodeMatch note = [](const AccessibleNode& shown) {
    return shown.label().find("Other programs you run can read what is typed in this window") != std::string::npos;
  };
  // Opens the New Key dialog and answers whether it warns that others can
  // read the PIN typed there; the dialog is closed again.
  auto new_key_warns = [&]() -> std::optional<bool> {
    if (!user.click(button("New Key"))) return std::nullopt;
    if (!page.wait_for(field("CHOOSE A PIN (min 4 characters)"))) return std::nullopt;
    bool warns = page.wait_for(note, 3s).has_value();
    if (!user.click(button("Cancel"))) return std::nullopt;
    if (!page.wait_gone(node("dialog", "New key"))) return std::nullopt;
    return warns;
  };

  // Others may change the folder now; the page's process dies: the page
  // loaded again in the window runs without the library and says so.
  fs::permissions(libraries, fs::perms::others_write, fs::perm_options::add);
  ::kill(*web, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return session.web_process().value_or(*web) != *web; }, 60s))
      << session.stderr_text();
  web = session.web_process();
  ASSERT_TRUE(page.wait_for(node("dialog", "Trust the current key policy?"))) << page.describe();
  EXPECT_FALSE(loads_library(*web));
  EXPECT_THAT(session.stderr_text(), ::testing::HasSubstr(refusal));
  ASSERT_TRUE(user.fill(field("CHOOSE A GLOBAL POLICY PIN (min 8 characters)"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.fill_next(field("CONFIRM POLICY PIN"), kPolicyPin)) << page.describe();
  ASSERT_TRUE(user.click(button("Set policy PIN, trust, and seal"))) << page.describe();
  ASSERT_TRUE(page.wait_gone(node("dialog", "Trust the current key policy?"))) << page.describe();
  EXPECT_EQ(new_key_warns(), std::optional<bool>(true)) << page.describe();

  // The folder is the user's alone again; the window rests in the tray (its
  // page held a PIN: its process goes soon) and is opened again: the new
  // page has the library and no warning.
  fs::permissions(libraries, users_own);
  ASSERT_TRUE(session.close_main_window());
  ASSERT_TRUE(wait_until([&] { return !session.window_process() && !session.web_process(); }, 60s))
      << session.stderr_text();
  auto menu = session.tray_menu();
  ASSERT_EQ(menu.size(), 2u);
  ASSERT_TRUE(session.tray()->click(menu[0].id));
  ASSERT_TRUE(session.wait_main_window_viewable(true, 60s)) << session.stderr_text();
  ASSERT_TRUE(page.wait_for(button("New Key"))) << page.describe();
  web = session.web_process();
  ASSERT_TRUE(web);
  EXPECT_TRUE(loads_library(*web));
  EXPECT_EQ(new_key_warns(), std::optional<bool>(false)) << page.describe();
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
