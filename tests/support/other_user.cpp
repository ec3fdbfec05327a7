#include "tests/support/other_user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace vorlind::testing {

std::vector<std::string> OtherUser::run_as() const {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
}

void OtherUser::take(const std::filesystem::path& folder) const {
  auto changed = run_program({"chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), folder.string()});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
}

OtherUser ensure_other_user(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    auto added = run_program({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
    EXPECT_TRUE(added.exit_code == 0 || added.exit_code == 9) << added.err;  // 9: made meanwhile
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

}  // namespace vorlind::testing
