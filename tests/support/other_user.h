#pragma once
// A second, non-root user for tests that need one: root passes every file
// permission and every polkit check, so those paths are only reachable as
// someone else. Created once as a system user without a home; shared by all
// suites (creating it twice at the same time is fine).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlind::testing {

struct OtherUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

  // setpriv arguments that run the rest of a command line as this user.
  std::vector<std::string> run_as() const;
  // Gives the user a folder and everything in it.
  void take(const std::filesystem::path& folder) const;
};

// Fails the calling test when the user cannot be created. With
// `primary_group`, that group (which must exist) is the user's primary group;
// otherwise the user has a private group of its own name.
OtherUser ensure_other_user(const std::string& name = "vorlind-e2e", const std::string& primary_group = "");

// A group that lists exactly `members` (made when missing, its list set when
// not); its id. Fails the calling test when it cannot be made.
gid_t ensure_group(const std::string& name, const std::vector<std::string>& members);

}  // namespace vorlind::testing
