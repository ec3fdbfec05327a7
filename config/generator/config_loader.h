#pragma once
// Reads and validates the configuration folder: vorlind.json (package, window,
// policy, security, icons), permissions/*.json (the plugins' manifests) and
// capabilities/*.json (what the main window's page may call).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/context/app_context.h"

namespace vorlind::contextgen {

struct Capability {
  std::string file;  // "capabilities/main.json", for messages
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns; empty: any
  std::vector<std::string> permissions;
};

struct LoadedConfig {
  PackageInfo package;
  std::string version_text;
  AppConfig config;
  std::string window_icon;  // "icons/16x16.png"
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::string> manifest_files;  // plugin -> "permissions/dialog.json"
  std::vector<Capability> capabilities;
};

// Throws GeneratorError naming the file and setting of the first problem.
LoadedConfig load_config(const std::filesystem::path& config_dir, const std::filesystem::path& icons_dir);

}  // namespace vorlind::contextgen
