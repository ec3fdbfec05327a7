/*
 * Provides a non-root account and groups for tests by calling the system account tools.
 * ensure_other_user and ensure_group create what is missing, adjust what differs, and then read
 * the ids back from the user and group databases. Every tool run goes through run_account_tool,
 * which retries while the tool reports the account files as locked. Failures show up as gtest
 * failures, and ids that cannot be read stay zero.
 */
#include "tests/support/other_user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"

namespace vorlind::testing {

std::vector<std::string> OtherUser::run_as() const {
  // --clear-groups drops supplementary groups, so only the given gid applies. The trailing --
  // makes the rest of the command line the program to run.
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
}

void OtherUser::take(const std::filesystem::path& folder) const {
  auto changed = run_program({"chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), folder.string()});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
}

namespace {

// An account tool's run; one that found the user or group files locked by
// another suite's tool runs again once that one is done.
ProgramRun run_account_tool(const std::vector<std::string>& argv) {
  for (int attempt = 0;; ++attempt) {
    ProgramRun run = run_program(argv);
    // Retries only when stderr holds that message, every 100 ms, for at most 101 runs, roughly ten
    // seconds. The last run is returned whatever its result.
    if (run.exit_code == 0 || run.err.find("try again later") == std::string::npos || attempt == 100) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

OtherUser ensure_other_user(const std::string& name, const std::string& primary_group) {
  if (::getpwnam(name.c_str()) == nullptr) {
    std::vector<std::string> argv{"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin"};
    if (!primary_group.empty()) argv.insert(argv.end(), {"--gid", primary_group});
    argv.push_back(name);
    auto added = run_account_tool(argv);
    EXPECT_TRUE(added.exit_code == 0 || added.exit_code == 9) << added.err;  // 9: made meanwhile
  }
  if (const passwd* entry = ::getpwnam(name.c_str()); entry != nullptr && !primary_group.empty()) {
    const group* wanted = ::getgrnam(primary_group.c_str());
    // An existing user is passed to usermod when its primary group differs from the wanted one or
    // the wanted group cannot be looked up. Without primary_group the user's group is left alone.
    if (wanted == nullptr || wanted->gr_gid != entry->pw_gid) {
      auto changed = run_account_tool({"usermod", "--gid", primary_group, name});
      EXPECT_EQ(changed.exit_code, 0) << changed.err;
    }
  }
  OtherUser user;
  user.name = name;
  if (const passwd* entry = ::getpwnam(name.c_str())) {
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
  } else {
    ADD_FAILURE() << "no user " << name;
  }
  return user;
}

gid_t ensure_group(const std::string& name, const std::vector<std::string>& members) {
  if (::getgrnam(name.c_str()) == nullptr) {
    auto added = run_account_tool({"groupadd", "--system", name});
    EXPECT_TRUE(added.exit_code == 0 || added.exit_code == 9) << added.err;  // 9: made meanwhile
  }
  std::string list;
  // Members are joined with commas, so {"a", "b"} gives "a,b", and an empty vector gives an empty
  // string.
  for (const auto& member : members) list += (list.empty() ? "" : ",") + member;
  // The member list is set on every call, replacing earlier members of an existing group.
  auto listed = run_account_tool({"gpasswd", "--members", list, name});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const group* entry = ::getgrnam(name.c_str());
  if (entry == nullptr) {
    ADD_FAILURE() << "no group " << name;
    return 0;
  }
  return entry->gr_gid;
}

}  // namespace vorlind::testing
