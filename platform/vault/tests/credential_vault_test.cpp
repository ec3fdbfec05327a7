/*
 * Tests the file credential vault inside an isolated home: how the default folder is chosen, write
 * and read round trips with private modes, escaping of target names, damaged entries kept apart
 * from file-system failures that may pass, setting entries aside, and clean-up of temporaries left
 * by dead writers. Each test gets a fresh fixture whose vault sits in the credentials folder under
 * the isolated state home, and that folder exists only once a write has made it.
 */
#include "platform/vault/credential_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorlind::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sorted, so comparisons do not depend on the order in which the directory iterator yields names.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the permission and special bits, so a folder's mode compares equal to 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  // The test below expects default_folder to answer this same path, so the tests can inspect the
  // vault's files directly.
  fs::path folder = home.state_home() / "io.vorlind.agent" / "credentials";
  FileCredentialVault vault{folder};
};

TEST_F(VaultTest, DefaultFolderFollowsXdgStateHome) {
  auto found = FileCredentialVault::default_folder();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, folder);

  testing::ScopedEnv env;
  // A relative XDG_STATE_HOME is skipped, so the folder falls back to .local/state under the home
  // folder.
  env.set("XDG_STATE_HOME", "relative/path");  // not absolute: ignored
  found = FileCredentialVault::default_folder();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, home.home() / ".local" / "state" / "io.vorlind.agent" / "credentials");
}

TEST_F(VaultTest, MissingEntryAndMissingFolderAreNoEntry) {
  auto read = vault.read("io.vorlind.agent/policy-epoch-v3");
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
  // read never creates folders, and a NotFound from a missing vault folder counts as no entry.
  EXPECT_FALSE(fs::exists(folder));  // reading creates nothing
}

TEST_F(VaultTest, WriteReadReplaceWithPrivateModes) {
  const std::string target = "io.vorlind.agent/policy-pin-salt-v1";
  ASSERT_TRUE(vault.write(target, "Vorlind policy PIN salt", bytes("first")).ok());
  auto read = vault.read(target);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, bytes("first"));

  // The second blob is longer, so any remnant of the first content would show; the rename replaces
  // the file whole.
  ASSERT_TRUE(vault.write(target, "Vorlind policy PIN salt", bytes("second, longer")).ok());
  read = vault.read(target);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, bytes("second, longer"));

  // An empty blob is a present entry, not "no entry".
  ASSERT_TRUE(vault.write(target, "", {}).ok());
  read = vault.read(target);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE((*read)->empty());

  // write narrows the folder to 0700 and creates the temporary at 0600 before renaming it into
  // place.
  EXPECT_EQ(mode_of(folder), 0700u);
  auto path = vault.entry_path(target);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(mode_of(*path), 0600u);
  // Only the entry is left: no temporary files.
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{path->filename().string()});
}

TEST_F(VaultTest, TargetNamesNeverLeaveTheFolder) {
  // Path tricks, names that need escaping and non-ASCII bytes: "." becomes "%2E", ".." becomes
  // "%2E.", the NUL byte "%00", and each of the two UTF-8 bytes of "ü" its own %XX.
  const std::vector<std::string> targets = {"..", ".", "../escape", "a/../../b", "/etc/passwd", ".hidden",
                                            "with space", "a\\b", std::string("nul\0byte", 8), "ü"};
  for (const auto& target : targets) {
    // Each target is also its own blob, so every read proves it reached its own file.
    ASSERT_TRUE(vault.write(target, "c", bytes(target)).ok()) << target;
  }
  for (const auto& target : targets) {
    auto read = vault.read(target);
    ASSERT_TRUE(read.ok() && read->has_value()) << target;
    EXPECT_EQ(**read, bytes(target)) << target;  // distinct names stay distinct
    auto path = vault.entry_path(target);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->parent_path(), folder);
    // A leading dot is always escaped, so no entry can look like a hidden temporary file.
    EXPECT_NE(path->filename().string()[0], '.');
  }
  EXPECT_EQ(folder_entries(folder).size(), targets.size());
  // Only the credentials folder stands in the parent, so no write escaped upward.
  EXPECT_EQ(folder_entries(folder.parent_path()), std::vector<std::string>{"credentials"});
  // The slash (0x2F) becomes %2F while the dots inside the name stay.
  EXPECT_EQ(escape_target_name("io.vorlind.agent/policy-epoch-v3"), "io.vorlind.agent%2Fpolicy-epoch-v3");
}

// Damaged content (no retry can help) is kept apart from failures of the
// file system that may pass, and both name the entry's file.
TEST_F(VaultTest, DamagedEntriesAreKeptApartFromFailuresThatMayPass) {
  const std::string target = "io.vorlind.agent/policy-epoch-v3";
  auto path = vault.entry_path(target);
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(vault.write(target, "comment", bytes("a blob")).ok());
  // The whole valid file, used to build the cut and linked copies below.
  const std::string whole = testing::read_file(*path);

  struct Case {
    std::string name;
    std::function<void()> damage;
    int code;
    std::string what;
  };
  // The header is 9 bytes, so a cut at 6 is short of it; at 12 the length field says 7 comment
  // bytes ("comment") but only 3 follow, so both are malformed.
  const std::vector<Case> cases = {
      {"empty", [&] { std::ofstream(*path, std::ios::trunc); }, EBADMSG, "malformed credential entry"},
      {"cut in the header", [&] { std::ofstream(*path, std::ios::trunc) << whole.substr(0, 6); }, EBADMSG,
       "malformed credential entry"},
      {"cut in the comment", [&] { std::ofstream(*path, std::ios::trunc) << whole.substr(0, 12); }, EBADMSG,
       "malformed credential entry"},
      {"not an entry", [&] { std::ofstream(*path, std::ios::trunc) << "garbage"; }, EBADMSG,
       "malformed credential entry"},
      {"a folder", [&] { fs::create_directories(*path); }, EISDIR, "a folder"},
      // Never followed, even to a good entry.
      {"a symbolic link", [&] {
         // The link points at a valid entry outside the folder; read opens without following
         // links, gets ELOOP and confirms the link with lstat.
         std::ofstream(home.root() / "elsewhere") << whole;
         fs::create_symlink(home.root() / "elsewhere", *path);
       }, ELOOP, "a symbolic link"},
      // Refused at once (never waited on).
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0); }, EINVAL, "not a regular file"},
      // Not read further than the largest entry.
      {"far too large", [&] { std::ofstream(*path, std::ios::trunc) << std::string(64 * 1024, 'x'); }, EFBIG,
       "larger than any credential entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, whether a file, a link or the empty folder.
    fs::remove(*path);
    c.damage();
    auto read = vault.read(target);
    ASSERT_FALSE(read.ok());
    // Code, message, the entry's path and the damaged flag must all match.
    EXPECT_EQ(read.error(), (VaultFailure{static_cast<std::uint32_t>(c.code), c.what, path->string(), true}));
  }

  // A folder in the entry's place cannot be replaced by a write.
  fs::remove(*path);
  fs::create_directories(*path);
  // The temporary is written and synced, then the rename onto the folder fails: the failure names
  // the entry, is not damaged, and the temporary is unlinked.
  auto write = vault.write(target, "c", bytes("x"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().path, path->string());
  EXPECT_FALSE(write.error().damaged);
  EXPECT_TRUE(fs::is_directory(*path));
  EXPECT_EQ(folder_entries(folder).size(), 1u);  // the temporary file was removed
  fs::remove(*path);

  // A file where the vault folder should be.
  // A file where the vault folder should be: the file system's failure.
  FileCredentialVault blocked(home.root() / "file-not-folder" / "credentials");
  { std::ofstream(home.root() / "file-not-folder") << "x"; }
  // ENOTDIR is not taken as a missing entry, so read reports a file-system failure naming the
  // entry's path.
  auto blocked_read = blocked.read(target);
  ASSERT_FALSE(blocked_read.ok());
  EXPECT_EQ(blocked_read.error(), (VaultFailure{static_cast<std::uint32_t>(ENOTDIR), "Not a directory",
                                                (home.root() / "file-not-folder" / "credentials" /
                                                 "io.vorlind.agent%2Fpolicy-epoch-v3").string(),
                                                false}));
  // write fails earlier, while making the vault folder, so the path named is that folder rather
  // than the entry.
  auto blocked_write = blocked.write(target, "c", bytes("x"));
  ASSERT_FALSE(blocked_write.ok());
  EXPECT_EQ(blocked_write.error().code, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(blocked_write.error().path, (home.root() / "file-not-folder" / "credentials").string());

  // An empty name and an oversized blob are refused.
  EXPECT_FALSE(vault.write("", "c", bytes("x")).ok());
  EXPECT_FALSE(vault.read("").ok());
  // The limit is inclusive: kMaxCredentialBlobSize bytes are accepted, and one byte more is
  // refused before any file is touched.
  std::vector<std::uint8_t> big(kMaxCredentialBlobSize + 1, 1);
  EXPECT_FALSE(vault.write("big", "c", big).ok());
  std::vector<std::uint8_t> largest(kMaxCredentialBlobSize, 1);
  EXPECT_TRUE(vault.write("big", "c", largest).ok());
}

// Whatever stands in an entry's place is moved aside whole, to the first
// free name, never over anything; the entry can then be written anew.
TEST_F(VaultTest, SetAsideKeepsWhateverHoldsTheEntrysPlace) {
  const std::string target = "io.vorlind.agent/policy-pin-salt-v1";
  auto path = vault.entry_path(target);
  ASSERT_TRUE(path.ok());
  // The names set_aside tries in turn, counting up from 0.
  auto aside = [&](int n) { return path->string() + ".quarantine." + std::to_string(n) + ".original"; };

  // With no folder yet the rename answers ENOENT, which set_aside reports as nothing moved.
  auto none = vault.set_aside(target);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // no entry, and no folder yet

  ASSERT_TRUE(vault.write(target, "c", bytes("first")).ok());
  const std::string first = testing::read_file(*path);
  auto moved = vault.set_aside(target);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  EXPECT_EQ(**moved, aside(0));
  EXPECT_EQ(testing::read_file(aside(0)), first);

  // A folder with content moves whole; aside(0) is taken, so the no-replace rename fails with
  // EEXIST and the next number, 1, is used.
  fs::create_directories(*path / "inside");
  moved = vault.set_aside(target);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  EXPECT_EQ(**moved, aside(1));
  EXPECT_TRUE(fs::is_directory(fs::path(aside(1)) / "inside"));

  // A dangling link is moved itself, since the rename acts on the link and not on what it names.
  fs::create_symlink("/nonexistent", *path);
  moved = vault.set_aside(target);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  EXPECT_EQ(**moved, aside(2));
  EXPECT_TRUE(fs::is_symlink(aside(2)));

  // Once the set-asides are done the exact entry name is free, so read finds no entry and a new
  // write succeeds.
  auto read = vault.read(target);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
  ASSERT_TRUE(vault.write(target, "c", bytes("second")).ok());
  read = vault.read(target);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, bytes("second"));
  // Later writes leave the first set-aside copy untouched.
  EXPECT_EQ(testing::read_file(aside(0)), first);
  // location names the entry's file, whatever stands there.
  EXPECT_EQ(vault.location(target), path->string());
}

TEST_F(VaultTest, ExistingFolderIsMadePrivate) {
  fs::create_directories(folder);
  // The folder starts at 0777; write still narrows it to 0700 because it already exists.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(vault.write("t", "c", bytes("x")).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
}

// Temporary entry files of writers killed before their rename go at the
// next clean-up; those of live writers, this process's and anything not named
// like one stay.
TEST_F(VaultTest, LeftoversOfKilledWritersGoAndNothingElse) {
  // A child that exits at once and is reaped leaves a pid that no live writer holds.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string self = std::to_string(::getpid());
  const std::string entry = escape_target_name("io.vorlind.agent/policy-epoch-v3");
  ASSERT_TRUE(vault.write("io.vorlind.agent/policy-epoch-v3", "epoch", bytes("x")).ok());

  const std::vector<std::string> removed = {
      "." + entry + "." + dead + ".0.tmp",
      ".a.b." + dead + ".17.tmp",  // entry names may hold dots
  };
  // Kept: pid 1 is alive, and this process is alive; without a sequence the dead pid is read as
  // the sequence and the part before it is no pid; ".." leaves no entry byte before the pid.
  const std::vector<std::string> kept = {
      entry,
      "." + entry + ".1.0.tmp",           // a live writer (init)
      "." + entry + "." + self + ".0.tmp",  // this process
      "." + entry + "." + dead + ".tmp",  // no sequence
      ".." + dead + ".0.tmp",             // no entry name
      entry + "." + dead + ".0.tmp",      // not hidden
      "." + entry + "." + dead + ".0.tmpx",
  };
  for (const auto& name : removed) std::ofstream(folder / name) << "partial";
  for (const auto& name : kept) {
    // The entry itself already exists from the write, so only the other names are created here.
    if (name != entry) std::ofstream(folder / name) << "partial";
  }
  // A folder named like a dead writer's temporary is expected to stay after the clean-up.
  const fs::path folder_named_alike = folder / ("." + entry + "." + dead + ".1.tmp");
  fs::create_directory(folder_named_alike);

  vault.remove_leftovers();
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder_named_alike));
  // The real entry survives the clean-up and still reads back its blob.
  auto read = vault.read("io.vorlind.agent/policy-epoch-v3");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, bytes("x"));
}

}  // namespace
}  // namespace vorlind::platform
