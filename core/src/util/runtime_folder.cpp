#include "util/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/os_error.h"

namespace vorlind {

RuntimeFolder private_runtime_folder() {
  const char* named = std::getenv("XDG_RUNTIME_DIR");
  if (named == nullptr || named[0] != '/') return {};
  const std::string folder(named);
  auto refused = [&](const std::string& why) {
    return RuntimeFolder{std::nullopt, "the runtime folder " + folder +
                                           " (XDG_RUNTIME_DIR) is not a private folder of this user: " + why};
  };
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return refused(last_os_error_text());
  if (S_ISLNK(info.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return refused("it is not a folder");
  if (info.st_uid != ::geteuid()) return refused("it belongs to user " + std::to_string(info.st_uid));
  if ((info.st_mode & 077) != 0) {
    return refused((info.st_mode & (S_IWGRP | S_IWOTH)) ? "other users may change it" : "other users may look into it");
  }
  return RuntimeFolder{std::filesystem::path(folder), std::nullopt};
}

}  // namespace vorlind
