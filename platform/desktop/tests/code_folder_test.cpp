#include "platform/desktop/code_folder.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OtherUser;
using testing::ProgramRun;
using testing::TempDir;
using testing::run_program;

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

// One entry of a POSIX access ACL.
struct AclEntry {
  std::uint16_t tag;
  std::uint32_t id;
  std::uint16_t perm;  // r 4, w 2, x 1
};
constexpr std::uint16_t kNamedUser = 0x02;
constexpr std::uint16_t kNamedGroup = 0x08;

// Gives the path an access ACL, written as the kernel keeps it (what setfacl
// writes): owner rwx, owning group r-x, the named entries, the mask, others
// r-x. The kernel shows the mask as the group bits of the mode.
void set_acl(const fs::path& path, const std::vector<AclEntry>& named, std::uint16_t mask) {
  std::vector<unsigned char> raw;
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) raw.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  constexpr std::uint32_t kNoId = 0xffffffff;
  put(2, 4);  // version
  entry(0x01, 7, kNoId);
  for (const AclEntry& e : named) {
    if (e.tag == kNamedUser) entry(e.tag, e.perm, e.id);
  }
  entry(0x04, 5, kNoId);
  for (const AclEntry& e : named) {
    if (e.tag == kNamedGroup) entry(e.tag, e.perm, e.id);
  }
  entry(0x10, mask, kNoId);
  entry(0x20, 5, kNoId);
  ASSERT_EQ(::lsetxattr(path.c_str(), "system.posix_acl_access", raw.data(), raw.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

// Whether `user` (with the supplementary groups the group database gives
// it) can change the path: open a file for writing, make an entry in a
// folder.
bool can_change(const OtherUser& user, const fs::path& path) {
  const std::string script = fs::is_directory(path) ? "mkdir \"$0/probe\" && rmdir \"$0/probe\"" : "exec 3>>\"$0\"";
  auto run = run_program({"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                          "--init-groups", "--", "sh", "-c", script, path.string()});
  return run.exit_code == 0;
}

// A POSIX ACL can let another user write where the mode bits show only the
// owner and the user's private group: every user and group it names counts
// as the owning group does. Each case also shows, as the other user, that
// what is refused is what that user can really change.
TEST(CodeFolder, AnAccessListThatLetsAnotherUserWriteIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "users, groups and their files are made as root";
  const OtherUser user = testing::ensure_other_user("vorlind-cf-user");
  const OtherUser other = testing::ensure_other_user("vorlind-cf-other");
  const gid_t alone = testing::ensure_group("vorlind-cf-alone", {user.name});
  const gid_t shared = testing::ensure_group("vorlind-cf-shared", {user.name, other.name});

  const std::string by_other = " can be changed by user " + std::to_string(other.uid) + " through its access list (ACL)";
  const std::string by_shared = " can be changed by group " + std::to_string(shared) +
                                " (not this user's private group) through its access list (ACL)";
  const struct {
    const char* name;
    fs::path Layout::*path;
    std::vector<AclEntry> named;
    std::uint16_t mask;
    std::string refusal;  // empty: trusted
  } cases[] = {
      {"the folder: another user may write", &Layout::folder, {{kNamedUser, other.uid, 7}}, 7, by_other},
      {"the library: another user may write", &Layout::library, {{kNamedUser, other.uid, 6}}, 7, by_other},
      {"a folder above: another user may write", &Layout::above, {{kNamedUser, other.uid, 7}}, 7, by_other},
      {"the folder: a group with another member may write", &Layout::folder, {{kNamedGroup, shared, 7}}, 7,
       by_shared},
      {"the library: a group with another member may write", &Layout::library, {{kNamedGroup, shared, 6}}, 7,
       by_shared},
      {"the folder: another user may read and enter", &Layout::folder, {{kNamedUser, other.uid, 5}}, 7, ""},
      {"the library: another user may write but the mask forbids it", &Layout::library,
       {{kNamedUser, other.uid, 6}}, 4, ""},
      {"the folder: the user and root may write", &Layout::folder, {{kNamedUser, 0, 7}, {kNamedUser, user.uid, 7}},
       7, ""},
      {"the folder: the user's private group may write", &Layout::folder, {{kNamedGroup, alone, 7}}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    ::chmod(layout.temp.path().c_str(), 0755);
    for (const fs::path& path : {layout.above, layout.folder, layout.library}) give(path, user);
    const fs::path& place = layout.*c.path;
    set_acl(place, c.named, c.mask);
    EXPECT_EQ(can_change(other, place), !c.refusal.empty()) << "the ACL does what the case says";

    // The refusal, empty when trusted.
    auto trusted = trusted_code_folder(layout.folder, user.uid);
    EXPECT_EQ(trusted ? "" : trusted.error(),
              c.refusal.empty() ? "" : "\"" + fs::canonical(place).string() + "\"" + c.refusal);
  }
}

// An access list that cannot be read refuses the path and says why; a file
// system without ACLs has none to read. (The check runs in a program of its
// own, whose reads of the ACL fail as strace makes them.)
TEST(CodeFolder, AnAccessListThatCannotBeReadIsARefusal) {
  const struct {
    const char* name;
    fs::path Layout::*path;
    std::string fault;    // strace's inject= action for lgetxattr on the path
    std::string refusal;  // empty: trusted
  } cases[] = {
      {"the folder's: an I/O error", &Layout::folder, "error=EIO",
       ": cannot read its access list (ACL): Input/output error (os error 5)"},
      {"the library's: refused", &Layout::library, "error=EACCES",
       ": cannot read its access list (ACL): Permission denied (os error 13)"},
      {"a folder above's: an I/O error", &Layout::above, "error=EIO",
       ": cannot read its access list (ACL): Input/output error (os error 5)"},
      {"the folder's: not six bytes of any ACL", &Layout::folder, "retval=6",
       ": cannot read its access list (ACL): not in the format of version 2 (6 bytes)"},
      {"the folder's: a file system without ACLs", &Layout::folder, "error=EOPNOTSUPP", ""},
      {"the library's: none there", &Layout::library, "error=ENODATA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    const fs::path place = fs::canonical(layout.*c.path);
    const ProgramRun run = run_program({"strace", "-qq", "-o", "/dev/null", "-e", "trace=lgetxattr", "-e",
                                        "inject=lgetxattr:" + c.fault, "-P", place.string(), "--",
                                        VORLIND_CODE_FOLDER_PROBE, layout.folder.string(),
                                        std::to_string(::geteuid())});
    if (c.refusal.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_EQ(run.out, "trusted " + fs::canonical(layout.folder).string() + "\n");
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "\"" + place.string() + "\"" + c.refusal + "\n");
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
