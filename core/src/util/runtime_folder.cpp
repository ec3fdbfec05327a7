#include "util/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "util/os_error.h"
#include "util/result.h"

namespace vorlind {

namespace {

// The folder an absolute path names, spelled without a link above its last
// name: the folders above it resolved (realpath), the last name kept as it
// is, so that a link there is seen as a link and not followed. Empty names
// and "." are dropped ("/run/link/", "/run//link/." name "/run/link"); a
// last name ".." names the folder above the one before it. Otherwise the
// error of the resolution.
Result<std::filesystem::path, int> named_folder(const std::string& path) {
  std::vector<std::string> names;
  for (std::string::size_type start = 0; start < path.size();) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = end + 1;
  }
  if (names.empty()) return std::filesystem::path("/");
  std::string above = "/";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) above += names[i] + "/";
  char resolved[PATH_MAX];
  if (::realpath(above.c_str(), resolved) == nullptr) return unexpected(errno);
  const std::filesystem::path folder(resolved);
  if (names.back() != "..") return folder / names.back();
  // ".." is never a link: it names the real folder above.
  return folder.parent_path();
}

}  // namespace

RuntimeFolder private_runtime_folder() {
  const char* named = std::getenv("XDG_RUNTIME_DIR");
  if (named == nullptr || named[0] != '/') return {};
  const std::string value(named);
  auto refused = [&](const std::string& why) {
    return RuntimeFolder{std::nullopt, "the runtime folder " + value +
                                           " (XDG_RUNTIME_DIR) is not a private folder of this user: " + why};
  };
  auto folder = named_folder(value);
  if (!folder) return refused(os_error_text(folder.error()));
  struct stat info {};
  if (::lstat(folder->c_str(), &info) != 0) return refused(last_os_error_text());
  if (S_ISLNK(info.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return refused("it is not a folder");
  if (info.st_uid != ::geteuid()) return refused("it belongs to user " + std::to_string(info.st_uid));
  if ((info.st_mode & 077) != 0) {
    return refused((info.st_mode & (S_IWGRP | S_IWOTH)) ? "other users may change it" : "other users may look into it");
  }
  return RuntimeFolder{std::move(*folder), std::nullopt};
}

}  // namespace vorlind
