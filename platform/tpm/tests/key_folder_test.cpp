// The provider folder's own clean-up: temporary key files of writers that
// were killed before publishing them go; everything else stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tpm/key_file.h"
#include "tests/support/temp_dir.h"

namespace vorlind::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserKey = "vorlind-0123456789abcdef0123456789abcdef";

// The pid of a process that has surely ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TpmKeyFolder, LeftoversOfKilledWritersGoAndNothingElse) {
  testing::TempDir dir;
  const KeyFolder folder(dir.path());
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const std::string key(kUserKey);

  const std::vector<std::string> removed = {
      "." + key + ".tmp-" + dead + "-0",
      ".vorlind-policy-v3.tmp-" + dead + "-12",
  };
  const std::vector<std::string> kept = {
      key,                                  // a key
      "vorlind-policy-v3",                  // the policy key
      "." + key + ".tmp-1-0",               // a live writer (init)
      "." + key + ".tmp-" + self + "-0",    // this process
      ".not-a-key.tmp-" + dead + "-0",      // no key name of ours
      "." + key + ".tmp-" + dead,           // no sequence
      "." + key + ".tmp-" + dead + "-x",    // not a sequence
      key + ".tmp-" + dead + "-0",          // not hidden
  };
  for (const auto& name : removed) std::ofstream(dir.path() / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "partial";
  const fs::path folder_named_alike = dir.path() / ("." + key + ".tmp-" + dead + "-1");
  fs::create_directory(folder_named_alike);

  folder.remove_leftovers();
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder_named_alike));

  // A folder that does not exist yet is no error.
  KeyFolder(dir.path() / "missing").remove_leftovers();
}

}  // namespace
}  // namespace vorlind::platform
