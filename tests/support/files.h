#pragma once
// Small file helpers for tests.
#include <filesystem>
#include <map>
#include <string>

namespace vorlind::testing {

// The whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Every entry below a folder: path -> content ("<dir>" for folders); empty
// when the folder does not exist. Two snapshots compare equal when nothing
// below the folder changed.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

}  // namespace vorlind::testing
