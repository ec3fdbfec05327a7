/*
 * Resolves the capabilities' permission identifiers against the plugins' manifests and builds the
 * allowed and denied command tables. split_identifier finds the plugin a qualified identifier
 * belongs to, find_permission looks up a single permission in that manifest, and Resolver::expand
 * recurses through permission sets, keeping the sets on the current path in a stack to detect
 * cycles. resolve_permissions first expands every set of every manifest so a bad set fails even if
 * unused. It then expands each capability's list and files every allow and deny command under its
 * command_key, once per capability.
 */
#include "permission_resolver.h"

#include <algorithm>
#include <set>

#include "generator_error.h"

namespace vorlind::contextgen {
namespace {

struct PermissionRef {
  std::string plugin;
  std::string name;
};

// "core:event:allow-listen" -> {"core:event", "allow-listen"}: the longest
// plugin key that prefixes the identifier wins.
std::optional<PermissionRef> split_identifier(const std::map<std::string, PermissionManifest>& manifests,
                                              const std::string& identifier) {
  std::optional<PermissionRef> best;
  for (const auto& [plugin, unused] : manifests) {
    // The size test leaves a non-empty name after the colon, and the ':' check stops a plugin
    // "dialog" from matching "dialogs:x". Were a key "core" present beside "core:event", both
    // would match "core:event:allow-listen", and the longer one wins.
    if (identifier.size() > plugin.size() + 1 && identifier.compare(0, plugin.size(), plugin) == 0 &&
        identifier[plugin.size()] == ':' && (!best || plugin.size() > best->plugin.size()))
      best = PermissionRef{plugin, identifier.substr(plugin.size() + 1)};
  }
  return best;
}

// Linear search; if two entries share an identifier, the first is returned.
const PermissionEntry* find_permission(const PermissionManifest& manifest, const std::string& name) {
  for (const PermissionEntry& entry : manifest.permissions)
    if (entry.identifier == name) return &entry;
  return nullptr;
}

class Resolver {
 public:
  explicit Resolver(const LoadedConfig& config) : config_(config) {}

  // Expands `identifier` (as written in `where`) into the permissions it stands for.
  void expand(const std::string& identifier, const std::string& where, const std::string& context_plugin,
              std::vector<std::pair<std::string, const PermissionEntry*>>& out,
              std::vector<std::string>& stack) const {
    // Only members of a manifest's set may be unqualified: capabilities pass an empty
    // context_plugin, so "allow-listen" written in a capability is refused.
    PermissionRef ref;
    if (auto split = split_identifier(config_.manifests, identifier)) {
      ref = *split;
    } else if (!context_plugin.empty() && identifier.find(':') == std::string::npos) {
      ref = PermissionRef{context_plugin, identifier};  // a member of the same manifest
    } else {
      throw GeneratorError(where + ": unknown permission \"" + identifier + "\"");
    }
    // at() cannot miss here: ref.plugin is either a manifests key from split_identifier or the
    // context plugin, which every caller takes from the manifests' keys.
    const PermissionManifest& manifest = config_.manifests.at(ref.plugin);
    // A single permission is looked up before the sets, so a name that is both a permission and a
    // set resolves to the permission.
    if (const PermissionEntry* entry = find_permission(manifest, ref.name)) {
      out.emplace_back(ref.plugin, entry);
      return;
    }
    const auto set = manifest.sets.find(ref.name);
    if (set == manifest.sets.end())
      throw GeneratorError(where + ": unknown permission \"" + identifier + "\"");
    const std::string full = ref.plugin + ":" + ref.name;
    // The stack holds only the sets being expanded on the current path, so a includes b includes a
    // fails, while two sets that both include c do not.
    if (std::find(stack.begin(), stack.end(), full) != stack.end())
      throw GeneratorError(where + ": permission set \"" + full + "\" includes itself");
    stack.push_back(full);
    for (const std::string& member : set->second)
      expand(member, config_.manifest_files.at(ref.plugin) + ": sets." + ref.name, ref.plugin, out, stack);
    // Popping after the members restores the stack for sibling expansions.
    stack.pop_back();
  }

 private:
  const LoadedConfig& config_;
};

}  // namespace

std::string command_key(const std::string& plugin, const std::string& command) {
  constexpr std::string_view kCore = "core:";
  // Only a leading "core:" is stripped: "core:event" with "listen" gives "plugin:event|listen",
  // and "dialog" with "open" gives "plugin:dialog|open".
  const std::string name = plugin.compare(0, kCore.size(), kCore) == 0 ? plugin.substr(kCore.size()) : plugin;
  return "plugin:" + name + "|" + command;
}

ResolvedPermissions resolve_permissions(const LoadedConfig& config) {
  const Resolver resolver(config);
  // Holds the output of the validation pass, which nothing reads afterwards.
  std::vector<std::pair<std::string, const PermissionEntry*>> scratch;
  std::vector<std::string> stack;
  // Every set must resolve, used or not: a typo in a manifest fails the build.
  for (const auto& [plugin, manifest] : config.manifests)
    for (const auto& [set, unused] : manifest.sets)
      resolver.expand(plugin + ":" + set, config.manifest_files.at(plugin), plugin, scratch, stack);

  ResolvedPermissions resolved;
  for (const Capability& capability : config.capabilities) {
    // Every command this capability grants or denies gets its own copy of the capability's
    // context, windows and webviews.
    const ResolvedEntry entry{capability.local, capability.windows, capability.webviews};
    std::vector<std::pair<std::string, const PermissionEntry*>> granted;
    for (std::size_t i = 0; i < capability.permissions.size(); ++i)
      resolver.expand(capability.permissions[i], capability.file + ": permissions[" + std::to_string(i) + "]",
                      "", granted, stack);
    // The set is per capability: two capabilities granting the same permission each add their own
    // entry to the command's list.
    std::set<std::pair<std::string, std::string>> seen;  // a permission granted twice counts once
    for (const auto& [plugin, permission] : granted) {
      if (!seen.emplace(plugin, permission->identifier).second) continue;
      for (const std::string& command : permission->allow)
        resolved.allowed[command_key(plugin, command)].push_back(entry);
      for (const std::string& command : permission->deny)
        resolved.denied[command_key(plugin, command)].push_back(entry);
    }
  }
  return resolved;
}

}  // namespace vorlind::contextgen
