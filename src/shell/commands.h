#pragma once
// The page's commands, with their arguments already extracted and checked by
// the dispatcher (dispatch.h). Each answers the JSON reply or the error text
// the page's call is rejected with. Bodies live in one file per group:
//   simple_commands.cpp, log_commands.cpp     page records, status, logs
//   policy_commands.cpp, create_key_command.cpp  guarded policy changes
//   approval.cpp (submit_pin)                 the approval prompt
//   client_icons.cpp (get_client_icon)        client icons
// Inline commands run on the main thread; create_key, configure_ssh,
// sync_ssh_config, get_activity, get_connections and get_client_icon run on
// the runtime's workers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_state.h"
#include "shell/shell_app.h"
#include "util/result.h"
#include "util/secret_buffer.h"

namespace vorlind::shell {

using CommandResult = Result<Json, std::string>;

struct CommandContext {
  std::shared_ptr<const ShellApp> app;
  std::shared_ptr<AppState> state;
};

// simple_commands.cpp
CommandResult platform_info(const CommandContext& context);
CommandResult list_keys(const CommandContext& context);
CommandResult agent_status(const CommandContext& context);
CommandResult submit_presence(const CommandContext& context, std::uint64_t id, bool approved);
CommandResult configure_ssh(const CommandContext& context);
CommandResult sync_ssh_config(const CommandContext& context);
CommandResult policy_state(const CommandContext& context);

// log_commands.cpp
CommandResult get_activity(const CommandContext& context, std::size_t limit);
CommandResult get_connections(const CommandContext& context, std::size_t limit);
CommandResult clear_activity(const CommandContext& context);

// policy_commands.cpp
CommandResult delete_key(const CommandContext& context, std::string id,
                         std::optional<SecretBuffer> policy_pin);
CommandResult set_require_hello(const CommandContext& context, std::string id, bool require,
                                std::optional<SecretBuffer> policy_pin);
CommandResult seal_legacy_policy(const CommandContext& context, std::optional<SecretBuffer> policy_pin);
CommandResult discard_quarantined_policy(const CommandContext& context,
                                         std::optional<SecretBuffer> policy_pin);
CommandResult set_policy_pin(const CommandContext& context, SecretBuffer pin);
CommandResult retry_policy_state(const CommandContext& context);

// create_key_command.cpp
struct CreateKeyArgs {
  std::string name;
  bool require_hello = false;
  bool require_pin = false;
  std::optional<SecretBuffer> pin;
  std::optional<std::string> algorithm;
  std::vector<std::string> hosts;
  std::optional<bool> strict_destination;
  std::optional<SecretBuffer> policy_pin;
};
CommandResult create_key(const CommandContext& context, CreateKeyArgs args);

// approval.cpp
CommandResult submit_pin(const CommandContext& context, std::uint64_t id, std::optional<SecretBuffer> pin);

// client_icons.cpp
CommandResult get_client_icon(const CommandContext& context, std::optional<std::string> path,
                              std::string name);

}  // namespace vorlind::shell
