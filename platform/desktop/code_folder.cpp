#include "platform/desktop/code_folder.h"

#include <sys/stat.h>

#include <optional>

#include "util/os_error.h"

namespace vorlind::desktop {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// What is wrong with a path's owner and mode; nothing when it is trusted.
std::optional<std::string> untrusted(const fs::path& path, const struct stat& info, uid_t user,
                                     bool sticky_allowed) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return quoted(path) + " belongs to user " + std::to_string(info.st_uid);
  }
  const bool writable_by_others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable_by_others && !(sticky_allowed && (info.st_mode & S_ISVTX))) {
    return quoted(path) + " can be changed by " + ((info.st_mode & S_IWOTH) ? "other users" : "its group");
  }
  return std::nullopt;
}

}  // namespace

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
