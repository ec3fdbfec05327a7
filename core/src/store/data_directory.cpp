#include "store/data_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/utf8.h"

namespace vorlind {

StoreResult<std::filesystem::path> data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "Vorlind";

  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return unexpected(StoreError::other("no data dir"));
  return std::filesystem::path(home) / ".local" / "share" / "Vorlind";
}

std::filesystem::path enrollment_marker_path(const std::filesystem::path& metadata_path) {
  const auto name = metadata_path.filename();
  const std::string fallback = std::string(kMetadataFileName) + ".enrolled";
  // No final component ("/", "dir/.."): the marker goes below the path.
  if (name.empty() || name == "." || name == "..") return metadata_path / fallback;
  if (!is_valid_utf8(name.string())) return metadata_path.parent_path() / fallback;
  return metadata_path.parent_path() / (name.string() + ".enrolled");
}

}  // namespace vorlind
