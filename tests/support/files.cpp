/*
 * Reads whole files and records a folder tree as a sorted map from path to content, for
 * before-and-after comparisons.
 */
#include "tests/support/files.h"

#include <fstream>
#include <sstream>

namespace vorlind::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    // Keys are full path strings; entries that are not regular files, folders included, get
    // "<dir>" instead of content.
    files[item.path().string()] = item.is_regular_file() ? read_file(item.path()) : "<dir>";
  }
  return files;
}

}  // namespace vorlind::testing
