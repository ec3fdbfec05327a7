// PLACEHOLDER: these commands are not built yet; each answers an error.
#include "shell/commands.h"

namespace vorlind::shell {

CommandResult platform_info(const CommandContext&) {
  return unexpected(std::string("platform_info is not available yet"));
}

CommandResult list_keys(const CommandContext&) {
  return unexpected(std::string("list_keys is not available yet"));
}

CommandResult agent_status(const CommandContext&) {
  return unexpected(std::string("agent_status is not available yet"));
}

CommandResult submit_presence(const CommandContext&, std::uint64_t, bool) {
  return unexpected(std::string("submit_presence is not available yet"));
}

CommandResult configure_ssh(const CommandContext&) {
  return unexpected(std::string("configure_ssh is not available yet"));
}

CommandResult sync_ssh_config(const CommandContext&) {
  return unexpected(std::string("sync_ssh_config is not available yet"));
}

CommandResult policy_state(const CommandContext&) {
  return unexpected(std::string("policy_state is not available yet"));
}

}  // namespace vorlind::shell
