#include "platform/desktop/code_folder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "util/os_error.h"

namespace vorlind::desktop {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Runs `lookup` (a getpw*_r or getgr*_r call) with a buffer large enough
// for the entry; its answer (0, or the error).
template <typename Lookup>
int with_buffer(Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    const int error = lookup(buffer);
    if (error != ERANGE || buffer.size() >= (1u << 20)) return error;
    buffer.resize(buffer.size() * 2);
  }
}

// The POSIX access ACL as the kernel stores it in the attribute
// "system.posix_acl_access": a little-endian version (2), then entries of
// tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};

std::uint32_t little_endian(const unsigned char* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The entries of the path's access ACL (none when it has none, or its file
// system knows no ACLs); otherwise why they cannot be read.
Result<std::vector<AclEntry>, std::string> access_acl(const fs::path& path) {
  std::vector<unsigned char> raw;
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
      return unexpected(quoted(path) + ": cannot read its access list (ACL): " + last_os_error_text());
    }
    raw.resize(static_cast<std::size_t>(size));
    const ssize_t read = ::lgetxattr(path.c_str(), kAccessAcl, raw.data(), raw.size());
    if (read >= 0) {
      raw.resize(static_cast<std::size_t>(read));
      break;
    }
    if (errno == ERANGE) continue;  // it grew meanwhile
    if (errno == ENODATA) return std::vector<AclEntry>{};
    return unexpected(quoted(path) + ": cannot read its access list (ACL): " + last_os_error_text());
  }
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || little_endian(raw.data(), 4) != kAclVersion) {
    return unexpected(quoted(path) + ": cannot read its access list (ACL): not in the format of version " +
                      std::to_string(kAclVersion) + " (" + std::to_string(raw.size()) + " bytes)");
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < raw.size(); at += 8) {
    entries.push_back({static_cast<std::uint16_t>(little_endian(&raw[at], 2)),
                       static_cast<std::uint16_t>(little_endian(&raw[at + 2], 2)), little_endian(&raw[at + 4], 4)});
  }
  return entries;
}

// What is wrong with a path's owner, mode and access ACL; nothing when it
// is trusted.
std::optional<std::string> untrusted(const fs::path& path, const struct stat& info, uid_t user,
                                     bool sticky_allowed) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return quoted(path) + " belongs to user " + std::to_string(info.st_uid);
  }
  if (sticky_allowed && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return quoted(path) + " can be changed by other users";
  // With an ACL these are the bits of its mask: write for any of its
  // entries, the owning group's among them.
  if ((info.st_mode & S_IWGRP) && !is_private_group(info.st_gid, user)) {
    return quoted(path) + " can be changed by its group, which is not this user's private group";
  }

  // Users and groups the ACL names: write is theirs when both their entry
  // and the mask grant it (an ACL without a mask has no such entries).
  auto acl = access_acl(path);
  if (!acl) return std::move(acl).error();
  bool mask_writes = true;
  for (const AclEntry& entry : *acl) {
    if (entry.tag == kAclMask) mask_writes = (entry.perm & kAclWrite) != 0;
  }
  if (!mask_writes) return std::nullopt;
  for (const AclEntry& entry : *acl) {
    if (!(entry.perm & kAclWrite)) continue;
    if (entry.tag == kAclUser && entry.id != 0 && entry.id != user) {
      return quoted(path) + " can be changed by user " + std::to_string(entry.id) + " through its access list (ACL)";
    }
    if (entry.tag == kAclGroup && !is_private_group(entry.id, user)) {
      return quoted(path) + " can be changed by group " + std::to_string(entry.id) +
             " (not this user's private group) through its access list (ACL)";
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_private_group(gid_t group, uid_t user) {
  passwd account {};
  passwd* found_account = nullptr;
  std::vector<char> account_buffer;
  if (with_buffer([&](std::vector<char>& buffer) {
        const int error = ::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found_account);
        if (error == 0) account_buffer.swap(buffer);
        return error;
      }) != 0 ||
      found_account == nullptr) {
    return false;
  }
  bool member = account.pw_gid == group;

  // Everyone listed in the group.
  ::group entry {};
  ::group* found_group = nullptr;
  std::vector<char> group_buffer;
  if (with_buffer([&](std::vector<char>& buffer) {
        const int error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found_group);
        if (error == 0) group_buffer.swap(buffer);
        return error;
      }) != 0 ||
      found_group == nullptr) {
    return false;
  }
  for (char** name = entry.gr_mem; *name != nullptr; ++name) {
    if (std::strcmp(*name, account.pw_name) != 0) return false;
    member = true;
  }
  if (!member) return false;

  // Everyone whose primary group it is.
  bool others = false;
  bool complete = false;
  ::setpwent();
  for (;;) {
    passwd other {};
    passwd* next = nullptr;
    const int error = with_buffer([&](std::vector<char>& buffer) {
      return ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
    });
    if (error == ENOENT || (error == 0 && next == nullptr)) {
      complete = true;
      break;
    }
    if (error != 0) break;
    if (other.pw_gid == group && other.pw_uid != user) {
      others = true;
      break;
    }
  }
  ::endpwent();
  return complete && !others;
}

Result<fs::path, std::string> trusted_code_folder(const fs::path& folder, uid_t user) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return unexpected(quoted(folder) + " cannot be used: " + error.message());

  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return unexpected(quoted(resolved) + ": " + last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return unexpected(quoted(resolved) + " is not a folder");
  if (auto problem = untrusted(resolved, info, user, false)) return unexpected(*problem);

  // Every folder above it: whoever may rename one of them can put another
  // folder in this one's place.
  for (fs::path above = resolved.parent_path();; above = above.parent_path()) {
    if (::stat(above.c_str(), &info) != 0) return unexpected(quoted(above) + ": " + last_os_error_text());
    if (auto problem = untrusted(above, info, user, true)) return unexpected(*problem);
    if (above == above.root_path()) break;
  }

  // Every entry, as the loader would find it; a link could lead anywhere.
  fs::directory_iterator entries(resolved, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& path = entries->path();
    if (::lstat(path.c_str(), &info) != 0) return unexpected(quoted(path) + ": " + last_os_error_text());
    if (!S_ISREG(info.st_mode)) return unexpected(quoted(path) + " is not a regular file");
    if (auto problem = untrusted(path, info, user, false)) return unexpected(*problem);
  }
  if (error) return unexpected(quoted(resolved) + " cannot be read: " + error.message());
  return resolved;
}

}  // namespace vorlind::desktop
