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
      {"the folder writable by its group", [](Layout& l, const OtherUser&) { ::chmod(l.folder.c_str(), 0775); },
       " can be changed by its group"},
      {"the folder writable by anyone, even sticky",
       [](Layout& l, const OtherUser&) { ::chmod(l.folder.c_str(), 01777); }, " can be changed by other users"},
      {"the folder of another user", [](Layout& l, const OtherUser& o) { give(l.folder, o); },
       " belongs to user " + std::to_string(other.uid)},
      {"the library writable by its group", [](Layout& l, const OtherUser&) { ::chmod(l.library.c_str(), 0664); },
       " can be changed by its group", library},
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
      {"a folder above writable by its group", [](Layout& l, const OtherUser&) { ::chmod(l.above.c_str(), 0775); },
       " can be changed by its group", above},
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
