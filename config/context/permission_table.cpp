/*
 * Decides whether one IPC call passes the permission table. check chooses which commands are
 * examined, any_applies looks up the exact command key in the allowed or denied map, and
 * ResolvedCommand::applies_to tests each entry against the caller's context and labels.
 */
#include "config/context/permission_table.h"

#include <algorithm>

namespace vorlind {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool any_applies(const std::map<std::string, std::vector<ResolvedCommand>>& table,
                 std::string_view command, const CallOrigin& origin) {
  const auto found = table.find(std::string(command));
  if (found == table.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const ResolvedCommand& entry) {
    return entry.applies_to(origin.window_label, origin.webview_label, origin.context);
  });
}

}  // namespace

bool ResolvedCommand::applies_to(std::string_view window, std::string_view webview,
                                 ExecutionContext from) const {
  if (from != context) return false;
  const auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const LabelPattern& p) { return p.matches(label); });
  };
  // An entry whose window pattern list is empty never applies, because any_of over nothing is
  // false; an empty webview list instead accepts any webview.
  if (!matches(windows, window)) return false;
  return webviews.empty() || matches(webviews, webview);
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void, std::string> PermissionTable::check(std::string_view command,
                                                 const CallOrigin& origin) const {
  const bool plugin_command = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  // A command without the "plugin:" prefix is examined only when has_app_manifest is true.
  if (!plugin_command && !has_app_manifest) return {};
  // A denial wins over an allowance: a call matching both an allowed and a denied entry is
  // refused, as is a call with no applying allowed entry.
  if (any_applies(denied, command, origin) || !any_applies(allowed, command, origin))
    return unexpected(acl_refusal_text(command));
  return {};
}

}  // namespace vorlind
