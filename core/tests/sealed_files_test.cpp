// Atomic replacement of the key store's files and where they live.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/files.h"
#include "store/atomic_write.h"
#include "store/data_directory.h"
#include "tests/support/temp_dir.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Sorted so the comparisons don't depend on directory order.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, TemporaryNames) {
  // The last extension is replaced by ".<pid>.tmp": keys.json becomes keys.512.tmp, and
  // keys.json.enrolled becomes keys.json.512.tmp. A name with no extension, or only a leading dot,
  // keeps its whole name.
  EXPECT_EQ(atomic_temporary_path("/d/keys.json", 512), fs::path("/d/keys.512.tmp"));
  EXPECT_EQ(atomic_temporary_path("/d/keys.json.enrolled", 512), fs::path("/d/keys.json.512.tmp"));
  EXPECT_EQ(atomic_temporary_path("/d/keys", 7), fs::path("/d/keys.7.tmp"));
  EXPECT_EQ(atomic_temporary_path("/d/.hidden", 7), fs::path("/d/.hidden.7.tmp"));
}

TEST(AtomicWrite, CreatesReplacesAndLeavesNothingBehind) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "keys.json";
  // The missing parents a and b are created by the write.
  ASSERT_TRUE(write_atomically(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");
  // The view's length of 8 is used, so the embedded NUL and the byte after it are written.
  ASSERT_TRUE(write_atomically(target, std::string_view("second\0x", 8)).ok());
  EXPECT_EQ(read_file(target), std::string("second\0x", 8));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"keys.json"});

  // A stale temporary file of a process with our id is replaced.
  const fs::path stale = atomic_temporary_path(target, ::getpid());
  { std::ofstream(stale) << "stale"; }
  ASSERT_TRUE(write_atomically(target, "third").ok());
  EXPECT_EQ(read_file(target), "third");
  EXPECT_FALSE(fs::exists(stale));
}

TEST(AtomicWrite, FailuresLeaveTheOldFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "keys.json";
  ASSERT_TRUE(write_atomically(target, "old").ok());

  // The temporary name is taken by a folder: it cannot be removed.
  const fs::path temporary = atomic_temporary_path(target, ::getpid());
  // A folder with a child can't be removed, so the write fails naming the temporary path with
  // errno 21, and the old content stays.
  fs::create_directories(temporary / "inner");
  auto blocked = write_atomically(target, "new");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(format_store_error(blocked.error()), "io error: " + temporary.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), "old");
  fs::remove_all(temporary);

  // The target is a non-empty folder: the rename fails, the temporary is removed.
  const fs::path folder_target = dir.path() / "dir.json";
  fs::create_directories(folder_target / "x");
  // This time the error names the target, and the temporary written before the rename is removed.
  auto rename_failed = write_atomically(folder_target, "new");
  ASSERT_FALSE(rename_failed.ok());
  EXPECT_EQ(format_store_error(rename_failed.error()),
            "io error: " + folder_target.string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(atomic_temporary_path(folder_target, ::getpid())));

  // The parent cannot be created.
  { std::ofstream(dir.path() / "file") << "x"; }
  auto no_folder = write_atomically(dir.path() / "file" / "keys.json", "new");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind(), StoreErrorKind::Io);
  // The reported path is the file blocking the folder, not the target.
  EXPECT_EQ(no_folder.error().io_error().path, (dir.path() / "file").string());

  // Neither "/" nor the empty path has a parent, and both fail with the same message.
  for (const fs::path& bad : {fs::path("/"), fs::path("")}) {
    auto refused = write_atomically(bad, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(format_store_error(refused.error()), "path has no parent");
  }
}

TEST(DataDirectory, FollowsXdgAndCreatesNothing) {
  testing::IsolatedHome home;
  // Only the path is computed; the folder is not created.
  auto dir = data_directory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.data_home() / "Vorlind");
  EXPECT_FALSE(fs::exists(*dir));

  testing::ScopedEnv env;
  // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under home.
  env.set("XDG_DATA_HOME", "not/absolute");
  dir = data_directory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.home() / ".local" / "share" / "Vorlind");
}

TEST(DataDirectory, EnrollmentMarkerPath) {
  // ".enrolled" is appended to the file name. For "/" and for the single-byte name \xff the marker
  // falls back to keys.json.enrolled in that folder.
  EXPECT_EQ(enrollment_marker_path("/d/keys.json"), fs::path("/d/keys.json.enrolled"));
  EXPECT_EQ(enrollment_marker_path("/d/other"), fs::path("/d/other.enrolled"));
  EXPECT_EQ(enrollment_marker_path("/"), fs::path("/keys.json.enrolled"));
  EXPECT_EQ(enrollment_marker_path("/d/\xff"), fs::path("/d/keys.json.enrolled"));
}

}  // namespace
}  // namespace vorlind
