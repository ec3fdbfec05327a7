#include "platform/desktop/code_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OtherUser;
using testing::TempDir;

// <temp>/above/extensions/libpage.so, each as a build makes it.
struct Layout {
  TempDir temp;
  fs::path above = temp.path() / "above";
  fs::path folder = above / "extensions";
  fs::path library = folder / "libpage.so";

  Layout() {
    fs::create_directories(folder);
    ::chmod(above.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(library) << "code";
    ::chmod(library.c_str(), 0644);
  }
};

void give(const fs::path& path, const OtherUser& user) { ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0); }

// The path in `group`, with `mode`.
void share(const fs::path& path, gid_t group, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

constexpr char kNotPrivateGroup[] = " can be changed by its group, which is not this user's private group";

struct Case {
  const char* name;
  std::function<void(Layout&, const OtherUser&)> change;
  // Empty: trusted. Otherwise what the refusal says, after the path it names.
  std::string refusal;
  // The path the refusal names.
  std::function<fs::path(const Layout&)> at = [](const Layout& layout) { return layout.folder; };
};

TEST(CodeFolder, OnlyAFolderNobodyElseCanChangeIsTrusted) {
  ASSERT_EQ(::geteuid(), 0u) << "files of another user are made with chown";
  OtherUser other = testing::ensure_other_user();
  auto library = [](const Layout& layout) { return layout.library; };
  auto above = [](const Layout& layout) { return layout.above; };
  const Case cases[] = {
      {"as the build makes it", [](Layout&, const OtherUser&) {}, ""},
      {"the folder writable by another user's group",
       [](Layout& l, const OtherUser& o) { share(l.folder, o.gid, 0775); }, kNotPrivateGroup},
      {"the folder writable by anyone, even sticky",
       [](Layout& l, const OtherUser&) { ::chmod(l.folder.c_str(), 01777); }, " can be changed by other users"},
      {"the folder of another user", [](Layout& l, const OtherUser& o) { give(l.folder, o); },
       " belongs to user " + std::to_string(other.uid)},
      {"the library writable by another user's group",
       [](Layout& l, const OtherUser& o) { share(l.library, o.gid, 0664); }, kNotPrivateGroup, library},
      {"the library of another user", [](Layout& l, const OtherUser& o) { give(l.library, o); },
       " belongs to user " + std::to_string(other.uid), library},
      {"a link to a library elsewhere",
       [](Layout& l, const OtherUser&) {
         fs::remove(l.library);
         fs::create_symlink(l.temp.path() / "elsewhere.so", l.library);
       },
       " is not a regular file", library},
      {"a folder inside", [](Layout& l, const OtherUser&) { fs::create_directory(l.folder / "more"); },
       " is not a regular file", [](const Layout& l) { return l.folder / "more"; }},
      {"a folder above writable by another user's group",
       [](Layout& l, const OtherUser& o) { share(l.above, o.gid, 0775); }, kNotPrivateGroup, above},
      {"a folder above of another user", [](Layout& l, const OtherUser& o) { give(l.above, o); },
       " belongs to user " + std::to_string(other.uid), above},
      {"a sticky folder above that anyone may write to, as /tmp",
       [](Layout& l, const OtherUser&) { ::chmod(l.above.c_str(), 01777); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    c.change(layout, other);
    auto trusted = trusted_code_folder(layout.folder, ::geteuid());
    if (c.refusal.empty()) {
      ASSERT_TRUE(trusted) << trusted.error();
      EXPECT_EQ(*trusted, fs::canonical(layout.folder));
    } else {
      ASSERT_FALSE(trusted);
      EXPECT_EQ(trusted.error(), "\"" + fs::weakly_canonical(c.at(layout)).string() + "\"" + c.refusal);
    }
  }
}

// A umask of 002 leaves every new folder and file writable by its group: the
// user's private group (the user its only member) changes nothing, any other
// group does. Real groups, as the system's databases list them.
TEST(CodeFolder, AGroupMayWriteOnlyWhenTheUserIsItsOnlyMember) {
  ASSERT_EQ(::geteuid(), 0u) << "users, groups and their files are made as root";
  const OtherUser user = testing::ensure_other_user("vorlind-cf-user");
  const OtherUser other = testing::ensure_other_user("vorlind-cf-other");
  const gid_t alone = testing::ensure_group("vorlind-cf-alone", {user.name});
  const gid_t shared = testing::ensure_group("vorlind-cf-shared", {user.name, other.name});
  const gid_t empty = testing::ensure_group("vorlind-cf-empty", {});
  const gid_t team = testing::ensure_group("vorlind-cf-team", {user.name});
  testing::ensure_other_user("vorlind-cf-teammate", "vorlind-cf-team");
  ASSERT_NE(user.gid, other.gid);

  const struct {
    const char* name;
    gid_t group;
    bool trusted;
  } groups[] = {
      {"the user's own group, as useradd makes it", user.gid, true},
      {"a group that lists the user alone", alone, true},
      {"a group that also lists another user", shared, false},
      {"a group that lists the user alone but is another user's primary group", team, false},
      {"a group without members", empty, false},
      {"another user's own group", other.gid, false},
  };
  const struct {
    const char* name;
    fs::path Layout::*path;
    mode_t mode;
  } places[] = {
      {"the folder", &Layout::folder, 0775},
      {"the library", &Layout::library, 0664},
      {"a folder above", &Layout::above, 0775},
  };
  for (const auto& group : groups) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(place.name) + " in " + group.name);
      Layout layout;
      for (const fs::path& path : {layout.above, layout.folder, layout.library}) give(path, user);
      share(layout.*place.path, group.group, place.mode);
      auto trusted = trusted_code_folder(layout.folder, user.uid);
      if (group.trusted) {
        EXPECT_TRUE(trusted) << trusted.error();
      } else {
        ASSERT_FALSE(trusted);
        EXPECT_EQ(trusted.error(), "\"" + fs::weakly_canonical(layout.*place.path).string() + "\"" + kNotPrivateGroup);
      }
      EXPECT_EQ(is_private_group(group.group, user.uid), group.trusted);
    }
  }
  // Anyone may still write to it: refused whatever its group.
  Layout layout;
  for (const fs::path& path : {layout.above, layout.folder, layout.library}) give(path, user);
  share(layout.folder, user.gid, 0777);
  auto open_to_all = trusted_code_folder(layout.folder, user.uid);
  ASSERT_FALSE(open_to_all);
  EXPECT_EQ(open_to_all.error(), "\"" + fs::weakly_canonical(layout.folder).string() + "\" can be changed by other users");
}

TEST(CodeFolder, TheUsersOwnFilesAndRootsAreTrusted) {
  OtherUser other = testing::ensure_other_user();
  Layout layout;
  give(layout.library, other);
  // Root's folders above and the user's library: trusted for that user only.
  EXPECT_TRUE(trusted_code_folder(layout.folder, other.uid));
  Layout theirs;
  give(theirs.folder, other);
  EXPECT_TRUE(trusted_code_folder(theirs.folder, other.uid));
}

TEST(CodeFolder, ALinkedFolderIsCheckedAndNamedWhereItReallyIs) {
  Layout layout;
  fs::path link = layout.temp.path() / "link";
  fs::create_directory_symlink(layout.folder, link);
  auto trusted = trusted_code_folder(link, ::geteuid());
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, fs::canonical(layout.folder));

  ::chmod(layout.folder.c_str(), 0777);
  EXPECT_FALSE(trusted_code_folder(link, ::geteuid()));
}

TEST(CodeFolder, WhatIsNoFolderIsRefused) {
  Layout layout;
  auto missing = trusted_code_folder(layout.folder / "missing", ::geteuid());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "\"" + (layout.folder / "missing").string() + "\" cannot be used: No such file or directory");
  auto file = trusted_code_folder(layout.library, ::geteuid());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "\"" + fs::canonical(layout.library).string() + "\" is not a folder");
}

}  // namespace
}  // namespace vorlind::desktop
