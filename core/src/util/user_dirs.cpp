/*
 * Finds the home folder and the XDG base folders. A variable is used only when it holds an
 * absolute path; otherwise the code falls back to the passwd entry or to a folder below home.
 */
#include "util/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorlind {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A 16384-byte buffer holds the passwd strings. A failed lookup, or an entry without an absolute
  // folder, means there is no home.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace vorlind
