#pragma once
// The permission table the page's plugin calls are checked against, resolved
// from the main window's capability when the program is built.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/context/label_pattern.h"
#include "util/result.h"

namespace vorlind {

// Where a call comes from: the page served from the embedded assets (Local)
// or any other origin (Remote).
enum class ExecutionContext { Local, Remote };

// One entry of the table: who may call the command.
struct ResolvedCommand {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<LabelPattern> windows;   // the calling window's label must match one
  std::vector<LabelPattern> webviews;  // empty: any webview of a matching window
  bool has_scope = false;              // no command of this program is scoped

  bool applies_to(std::string_view window, std::string_view webview, ExecutionContext from) const;
};

// The caller of one IPC request, as the desktop layer knows it.
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  ExecutionContext context = ExecutionContext::Local;
};

struct PermissionTable {
  // Keyed by "plugin:<plugin>|<command>".
  std::map<std::string, std::vector<ResolvedCommand>> allowed;
  std::map<std::string, std::vector<ResolvedCommand>> denied;
  // False: the program's own commands have no manifest, so they bypass the table.
  bool has_app_manifest = false;

  // The check made on every IPC call. A command whose name begins with
  // "plugin:" must have an applying allowed entry and no applying denied one;
  // it is refused with "Command <command> not allowed by ACL". Any other
  // command is one of the program's own and passes.
  Result<void, std::string> check(std::string_view command, const CallOrigin& origin) const;
};

// "Command <command> not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

}  // namespace vorlind
