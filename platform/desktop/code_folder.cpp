#include "platform/desktop/code_folder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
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

// What is wrong with a path's owner and mode; nothing when it is trusted.
std::optional<std::string> untrusted(const fs::path& path, const struct stat& info, uid_t user,
                                     bool sticky_allowed) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return quoted(path) + " belongs to user " + std::to_string(info.st_uid);
  }
  if (sticky_allowed && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return quoted(path) + " can be changed by other users";
  if ((info.st_mode & S_IWGRP) && !is_private_group(info.st_gid, user)) {
    return quoted(path) + " can be changed by its group, which is not this user's private group";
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
