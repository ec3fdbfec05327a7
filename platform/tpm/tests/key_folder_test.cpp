// The provider folder's own clean-up: temporary key files of writers that
// were killed before publishing them go; everything else stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

// What stands under a key's name and holds no key is damaged (no retry
// helps), named with its file; only a missing file is NotFound. Setting it
// aside keeps it whole under a name that is no key's, never over anything.
TEST(TpmKeyFolder, DamagedKeyFilesAreNamedAndSetAsideWhole) {
  testing::TempDir dir;
  const KeyFolder folder(dir.path());
  const fs::path path = dir.path() / std::string(kUserKey);
  TpmKeyBlobs blobs;
  blobs.public_area.size = 4;
  blobs.private_area.size = 3;
  ASSERT_TRUE(folder.write_new(kUserKey, blobs));
  std::string whole;
  {
    std::ifstream in(path, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { std::ofstream(path, std::ios::trunc); }, "malformed TPM key file"},
      {"cut", [&] { std::ofstream(path, std::ios::trunc) << whole.substr(0, whole.size() / 2); },
       "malformed TPM key file"},
      {"bytes after the last field", [&] { std::ofstream(path, std::ios::trunc) << whole << "x"; },
       "malformed TPM key file"},
      {"another format", [&] { std::ofstream(path, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----"; },
       "malformed TPM key file"},
      {"a folder", [&] { fs::create_directory(path); }, "a folder"},
      {"a symbolic link to a good copy",
       [&] {
         std::ofstream(dir.path() / "copy", std::ios::binary) << whole;
         fs::create_symlink(dir.path() / "copy", path);
       },
       "a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"far too large", [&] { std::ofstream(path, std::ios::trunc) << std::string(64 * 1024, 'x'); },
       "larger than any TPM key file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.damage();
    auto read = folder.read(kUserKey);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().damaged());
    EXPECT_EQ(read.error().message, c.what);
    EXPECT_EQ(read.error().path, path.string());

    auto aside = folder.quarantine(kUserKey);
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, path.string() + ".quarantine." + std::to_string(n++) + ".original");
    EXPECT_TRUE(fs::exists(fs::symlink_status(*aside)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(folder.read(kUserKey).error().not_found());
  }
  EXPECT_TRUE(folder.quarantine(kUserKey).error().not_found());
  // Set aside, a file is never listed as a key.
  ASSERT_TRUE(folder.write_new(kUserKey, blobs));
  ASSERT_TRUE(folder.quarantine(kUserKey));
  auto listed = folder.list();
  ASSERT_TRUE(listed);
  for (const auto& name : *listed) EXPECT_FALSE(is_layer_key_name(name)) << name;
}

}  // namespace
}  // namespace vorlind::platform
