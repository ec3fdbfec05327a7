// Without XDG_RUNTIME_DIR the agent's socket folder is /tmp/vorlind-<uid>, a
// name any local user can take first. A folder there that is not a private
// folder of the agent's user is never used and never blocks the agent: it
// serves from a fresh private folder, shows that path as its endpoint and in
// its status, and clients reach it there. The agent runs as a second user
// (setpriv), so the folder that root plants is someone else's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "tests/policy/shell_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/other_user.h"
#include "tests/support/swtpm.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using Json = testing::ShellSession::Json;

constexpr char kHarness[] = VORLIND_HARNESS_PATH;

// What lies at a path, link or not, without following it.
struct Entry {
  bool exists = false;
  mode_t mode = 0;
  uid_t owner = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};

Entry entry_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {true, info.st_mode, info.st_uid, S_ISREG(info.st_mode) ? testing::read_file(path) : ""};
}

class FallbackSocketFolderTest : public testing::SwtpmTest {
 protected:
  void SetUp() override {
    SwtpmTest::SetUp();
    user_ = testing::ensure_other_user("vorlind-sockdir");
    folder_ = "/tmp/vorlind-" + std::to_string(user_.uid);
    clear();
  }
  void TearDown() override {
    clear();
    tpm().flush_all();  // a stopped harness may have left TPM work loaded
    SwtpmTest::TearDown();
  }

  // The fallback folder and every fresh one of this test's user (nobody else
  // runs as that user).
  void clear() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    const std::string fresh_prefix = folder_.filename().string() + "-";
    for (const auto& entry : fs::directory_iterator("/tmp", ignored)) {
      if (entry.path().filename().string().starts_with(fresh_prefix)) fs::remove_all(entry.path(), ignored);
    }
  }

  testing::ProgramRun ssh_add_list(const std::string& socket) {
    std::vector<std::string> argv = user_.run_as();
    argv.insert(argv.end(), {"ssh-add", "-l"});
    testing::ProgramOptions options;
    options.env = {{"SSH_AUTH_SOCK", socket}};
    return testing::run_program(argv, options);
  }

  testing::OtherUser user_;
  fs::path folder_;
};

TEST_F(FallbackSocketFolderTest, OnlyAPrivateFolderOfTheUserIsUsed) {
  const fs::path own_folder = home().root() / "own";
  fs::create_directory(own_folder);
  user_.take(home().root());
  auto make_folder = [&](fs::perms perms, uid_t owner) {
    fs::create_directory(folder_);
    fs::permissions(folder_, perms);
    ASSERT_EQ(::chown(folder_.c_str(), owner, owner == 0 ? 0 : user_.gid), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool used;
  } cases[] = {
      {"none yet", [] {}, true},
      {"the user's own private folder", [&] { make_folder(fs::perms::owner_all, user_.uid); }, true},
      {"a folder of another user", [&] { make_folder(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                         fs::perms::others_read | fs::perms::others_exec,
                                                     0); },
       false},
      {"a folder of the user that anyone may write to", [&] { make_folder(fs::perms::all, user_.uid); }, false},
      {"a link to a folder of the user", [&] { fs::create_directory_symlink(own_folder, folder_); }, false},
      {"a file", [&] { std::ofstream(folder_) << "planted\n"; }, false},
  };
  const std::regex fresh("/tmp/vorlind-" + std::to_string(user_.uid) + "-[A-Za-z0-9]{6}/agent\\.sock");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.plant();
    const Entry planted = entry_at(folder_);

    std::vector<std::string> argv = user_.run_as();
    argv.insert(argv.end(), {kHarness, "shell"});
    testing::ShellSession shell(argv, home().root() / "harness.err", {}, {"XDG_RUNTIME_DIR"});
    const Json info = shell.call("platform_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump() << testing::read_file(home().root() / "harness.err");
    const std::string endpoint = info["ok"]["endpoint"];
    if (c.used) {
      EXPECT_EQ(endpoint, (folder_ / "agent.sock").string());
    } else {
      EXPECT_TRUE(std::regex_match(endpoint, fresh)) << endpoint;
      const Entry fresh_folder = entry_at(fs::path(endpoint).parent_path());
      EXPECT_TRUE(S_ISDIR(fresh_folder.mode));
      EXPECT_EQ(fresh_folder.owner, user_.uid);
      EXPECT_EQ(fresh_folder.mode & 07777, 0700u);
      EXPECT_EQ(entry_at(folder_), planted) << "the planted entry is left as it was";
    }
    const Json running{{"Running", {{"pipe", endpoint}, {"client_identity_policy", {{"mode", "not-applicable"}}}}}};
    EXPECT_TRUE(shell.wait_for([&](const Json& line) {
      return line.value("event", "") == "agent-status" && line["payload"] == running;
    })) << testing::read_file(home().root() / "harness.err");
    EXPECT_EQ(shell.call("agent_status").value("ok", Json()), running);

    const auto listed = ssh_add_list(endpoint);
    EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
    EXPECT_EQ(listed.out, "The agent has no identities.\n");
    shell.finish();
  }
}

// XDG_RUNTIME_DIR is used only when it is the user's own private folder,
// however the variable spells it (a link named with a trailing slash or "."
// is still a link): any other gets no socket, the agent serves from the
// fallback folder, and standard error says why.
TEST_F(FallbackSocketFolderTest, OnlyARuntimeFolderPrivateToTheUserIsUsed) {
  user_.take(home().root());
  const fs::path runtime = home().root() / "shared-run";
  const fs::path link = home().root() / "run-link";  // a link to `runtime`
  fs::create_directory_symlink(runtime, link);
  struct Case {
    const char* name;
    fs::perms perms;
    uid_t owner;
    std::string refusal;  // empty: used
    std::optional<std::string> named = std::nullopt;  // XDG_RUNTIME_DIR, when not `runtime` as it is
  } cases[] = {
      {"the user's private folder", fs::perms::owner_all, user_.uid, ""},
      {"a folder of the user that anyone may write to", fs::perms::all, user_.uid, "other users may change it"},
      {"a folder of the user that its group may look into",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, user_.uid,
       "other users may look into it"},
      {"another user's private folder", fs::perms::owner_all, 0, "it belongs to user 0"},
      {"the user's private folder, named with doubled and trailing slashes", fs::perms::owner_all, user_.uid, "",
       home().root().string() + "//shared-run/./"},
      {"a link to the user's private folder, named with a trailing slash", fs::perms::owner_all, user_.uid,
       "it is a symbolic link", link.string() + "/"},
      {"a link to the user's private folder, named with \"/.\"", fs::perms::owner_all, user_.uid,
       "it is a symbolic link", link.string() + "/."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fs::remove_all(runtime);
    fs::create_directory(runtime);
    fs::permissions(runtime, c.perms);
    ASSERT_EQ(::chown(runtime.c_str(), c.owner, c.owner == 0 ? 0 : user_.gid), 0);
    const std::string named = c.named.value_or(runtime.string());

    std::vector<std::string> argv = user_.run_as();
    argv.insert(argv.end(), {kHarness, "shell"});
    const fs::path said = home().root() / "harness.err";
    fs::remove(said);  // what this case's harness says, alone
    testing::ShellSession shell(argv, said, {{"XDG_RUNTIME_DIR", named}});
    const Json info = shell.call("platform_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump() << testing::read_file(said);
    const std::string endpoint = info["ok"]["endpoint"];
    if (c.refusal.empty()) {
      EXPECT_EQ(endpoint, (runtime / "vorlind" / "agent.sock").string());
      EXPECT_EQ(testing::read_file(said).find("runtime folder"), std::string::npos) << testing::read_file(said);
    } else {
      EXPECT_EQ(endpoint, (folder_ / "agent.sock").string());
      EXPECT_FALSE(fs::exists(runtime / "vorlind"));
      EXPECT_NE(testing::read_file(said).find("the runtime folder " + named +
                                               " (XDG_RUNTIME_DIR) is not a private folder of this user: " +
                                               c.refusal + "; nothing is put there, the agent serves at " +
                                               endpoint + "\n"),
                std::string::npos)
          << testing::read_file(said);
    }
    // The socket answers once the agent says it runs, not when the shell
    // first answers.
    const Json running{{"Running", {{"pipe", endpoint}, {"client_identity_policy", {{"mode", "not-applicable"}}}}}};
    EXPECT_TRUE(shell.wait_for([&](const Json& line) {
      return line.value("event", "") == "agent-status" && line["payload"] == running;
    })) << testing::read_file(said);
    const auto listed = ssh_add_list(endpoint);
    EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
    shell.finish();
  }
}

}  // namespace
}  // namespace vorlind
