#pragma once
// Resolves the capabilities against the plugins' manifests into the table of
// plugin commands the page may call ("plugin:event|listen" -> who may call it).
#include <map>
#include <string>
#include <vector>

#include "config_loader.h"

namespace vorlind::contextgen {

struct ResolvedEntry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<ResolvedEntry>> allowed;
  std::map<std::string, std::vector<ResolvedEntry>> denied;
};

// Checks that every set member names a permission or set that exists, then
// resolves. Throws GeneratorError naming an unknown permission or a cycle.
ResolvedPermissions resolve_permissions(const LoadedConfig& config);

// "plugin:event|listen" for plugin "core:event" and command "listen".
std::string command_key(const std::string& plugin, const std::string& command);

}  // namespace vorlind::contextgen
