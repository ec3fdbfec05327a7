#pragma once
// The user's folders: HOME (else the passwd entry), and the XDG base folders
// (the variable when it holds an absolute path, else the usual folder below
// the home folder). Nothing is created.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vorlind {

std::optional<std::filesystem::path> home_directory();

// `variable` such as "XDG_DATA_HOME", `below_home` such as ".local/share".
std::optional<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view below_home);

}  // namespace vorlind
