// The runtime folder is used only when it is the user's own private folder;
// any other folder XDG_RUNTIME_DIR names is refused with the reason.
#include "util/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeFolder, OnlyTheUsersOwnPrivateFolderIsUsed) {
  // Root is needed to chown a folder to another user in the case below.
  ASSERT_EQ(::geteuid(), 0u) << "another user's folder is made with chown";
  const testing::OtherUser other = testing::ensure_other_user();
  testing::TempDir temp;
  testing::ScopedEnv env;
  const fs::path folder = temp.path() / "run";
  // with_mode returns a maker. The inner lambda copies mode because the outer call's parameter
  // ends when with_mode returns; folder is safe to capture by reference since it outlives the
  // loop.
  auto with_mode = [&](mode_t mode) {
    return [&, mode] {
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
  };
  // Group or other write means "change". Read or search alone means "look into": 0701 is refused
  // even though others may only enter, not list.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string refusal;  // empty: used
  } cases[] = {
      {"private to the user", with_mode(0700), ""},
      {"anyone may write to it", with_mode(0777), "other users may change it"},
      {"anyone may write to it, sticky as /tmp", with_mode(01777), "other users may change it"},
      {"its group may write to it", with_mode(0770), "other users may change it"},
      {"its group may look into it", with_mode(0750), "other users may look into it"},
      {"anyone may enter it", with_mode(0701), "other users may look into it"},
      {"another user's private folder",
       [&] {
         // Makes the folder with mode 0700 first, so ownership is the only fault.
         with_mode(0700)();
         ASSERT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
       },
       "it belongs to user " + std::to_string(other.uid)},
      {"a link to a private folder of the user",
       [&] {
         // The target itself would qualify, so the refusal can only come from the link.
         fs::create_directory(temp.path() / "real");
         ::chmod((temp.path() / "real").c_str(), 0700);
         fs::create_directory_symlink(temp.path() / "real", folder);
       },
       "it is a symbolic link"},
      {"a file", [&] { std::ofstream(folder) << "planted\n"; }, "it is not a folder"},
      {"nothing", [] {}, "No such file or directory (os error 2)"},
  };
  // The folder and "real" are removed before each case so one case's leftovers can't decide the
  // next; remove_all removes a link, not its target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(temp.path() / "real");
    c.make();
    env.set("XDG_RUNTIME_DIR", folder.string());
    // The variable is read again on each call, so env.set takes effect immediately.
    const RuntimeFolder runtime = private_runtime_folder();
    if (c.refusal.empty()) {
      EXPECT_EQ(runtime.folder, folder);
      EXPECT_EQ(runtime.refusal, std::nullopt);
    } else {
      EXPECT_EQ(runtime.folder, std::nullopt);
      // The message quotes the folder as named, not as resolved.
      EXPECT_EQ(runtime.refusal, "the runtime folder " + folder.string() +
                                     " (XDG_RUNTIME_DIR) is not a private folder of this user: " + c.refusal);
    }
  }
}

// XDG_RUNTIME_DIR is judged by the folder it names, however it is spelled:
// a trailing slash, "." or doubled slashes never make a link pass for the
// folder it leads to. The folder handed out is the one judged, with the
// folders above it resolved.
TEST(RuntimeFolder, EverySpellingOfAPathIsJudgedAsTheFolderItNames) {
  testing::TempDir temp;
  testing::ScopedEnv env;
  // Canonical, so base contains no links and resolved results compare equal to real and base
  // exactly.
  const fs::path base = fs::canonical(temp.path());
  const fs::path real = base / "real";  // the user's private folder
  const fs::path open = base / "open";  // anyone may write to it
  const fs::path link = base / "link";  // a link to `real`
  const fs::path above = base / "above";  // a link to `base`
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  fs::create_directory_symlink(real, link);
  fs::create_directory_symlink(base, above);
  // base itself is private, so "link/.." resolving to base is accepted.
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);

  const std::string b = base.string();
  const struct {
    std::string named;
    std::optional<fs::path> used;  // nothing: refused
    std::string refusal;
  } cases[] = {
      {b + "/link", std::nullopt, "it is a symbolic link"},
      {b + "/link/", std::nullopt, "it is a symbolic link"},
      {b + "/link//", std::nullopt, "it is a symbolic link"},
      {b + "/link/.", std::nullopt, "it is a symbolic link"},
      {b + "/link/./", std::nullopt, "it is a symbolic link"},
      {b + "//link", std::nullopt, "it is a symbolic link"},
      {b + "/./link/", std::nullopt, "it is a symbolic link"},
      {b + "/above/link/", std::nullopt, "it is a symbolic link"},
      {b + "/real/../link/", std::nullopt, "it is a symbolic link"},
      {b + "/open/", std::nullopt, "other users may change it"},
      {b + "/link/../open/.", std::nullopt, "other users may change it"},
      {b + "/real/missing/..", std::nullopt, "No such file or directory (os error 2)"},
      {b + "/real", real, ""},
      {b + "/real/", real, ""},
      {b + "//real/./", real, ""},
      {b + "/above/real", real, ""},
      {b + "/open/../real", real, ""},
      {b + "/link/..", base, ""},
      {b + "/link/../", base, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    env.set("XDG_RUNTIME_DIR", c.named);
    const RuntimeFolder runtime = private_runtime_folder();
    // A used folder is the resolved one: "/above/real" and "/open/../real" both hand out real.
    // "/real/missing/.." fails with not-found, so ".." is resolved through the filesystem, not
    // removed textually.
    EXPECT_EQ(runtime.folder, c.used);
    if (c.used) {
      EXPECT_EQ(runtime.refusal, std::nullopt);
    } else {
      EXPECT_EQ(runtime.refusal, "the runtime folder " + c.named +
                                     " (XDG_RUNTIME_DIR) is not a private folder of this user: " + c.refusal);
    }
  }
}

// No value, an empty value and any relative value all mean no folder and no refusal text.
TEST(RuntimeFolder, NoneNamedIsNoneUsedAndNothingSaid) {
  testing::ScopedEnv env;
  // The XDG rules: a relative path is invalid and ignored, however it is spelled.
  for (const char* value : {"", "relative/run", "./run", "run/", "."}) {
    env.set("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(private_runtime_folder().folder, std::nullopt) << value;
    EXPECT_EQ(private_runtime_folder().refusal, std::nullopt) << value;
  }
  // Unset behaves exactly like an empty or relative value.
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(private_runtime_folder().folder, std::nullopt);
  EXPECT_EQ(private_runtime_folder().refusal, std::nullopt);
}

}  // namespace
}  // namespace vorlind
