/*
 * Builds the ordered, duplicate-free list of XDG data or config folders: the home folder first,
 * then each absolute entry of the list variable or its default.
 */
#include "platform/icons/xdg_dirs.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/user_dirs.h"

namespace vorlind::icons {
namespace {

std::vector<std::filesystem::path> base_dirs(const char* home_variable, std::string_view below_home,
                                             const char* list_variable, std::string_view default_list) {
  std::vector<std::filesystem::path> dirs;
  // Paths are compared after lexical normalisation, so "/usr//share" and "/usr/share" count once
  // and the first occurrence keeps its place.
  auto add = [&dirs](std::filesystem::path dir) {
    dir = dir.lexically_normal();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  if (auto home = xdg_base_directory(home_variable, below_home)) add(*home);
  const char* value = std::getenv(list_variable);
  // An unset or empty variable means the default list.
  std::string_view list = value != nullptr && value[0] != '\0' ? std::string_view(value) : default_list;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    // Empty and relative entries are skipped: from "::/opt/share:rel" only /opt/share is kept.
    if (!entry.empty() && entry.front() == '/') add(std::filesystem::path(std::string(entry)));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

std::vector<std::filesystem::path> xdg_data_dirs() {
  return base_dirs("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
}

std::vector<std::filesystem::path> xdg_config_dirs() {
  return base_dirs("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg");
}

}  // namespace vorlind::icons
