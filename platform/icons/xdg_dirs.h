#pragma once
// The XDG base folders the icon lookup searches, most important first.
#include <filesystem>
#include <vector>

namespace vorlind::icons {

// $XDG_DATA_HOME (else ~/.local/share), then every absolute entry of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share), without repeats.
std::vector<std::filesystem::path> xdg_data_dirs();

// $XDG_CONFIG_HOME (else ~/.config), then every absolute entry of
// $XDG_CONFIG_DIRS (default /etc/xdg), without repeats.
std::vector<std::filesystem::path> xdg_config_dirs();

}  // namespace vorlind::icons
