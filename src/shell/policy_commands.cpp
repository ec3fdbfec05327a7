// PLACEHOLDER: these commands are not built yet; each answers an error.
#include "shell/commands.h"

namespace vorlind::shell {

CommandResult delete_key(const CommandContext&, std::string, std::optional<SecretBuffer>) {
  return unexpected(std::string("delete_key is not available yet"));
}

CommandResult set_require_hello(const CommandContext&, std::string, bool, std::optional<SecretBuffer>) {
  return unexpected(std::string("set_require_hello is not available yet"));
}

CommandResult seal_legacy_policy(const CommandContext&, std::optional<SecretBuffer>) {
  return unexpected(std::string("seal_legacy_policy is not available yet"));
}

CommandResult discard_quarantined_policy(const CommandContext&, std::optional<SecretBuffer>) {
  return unexpected(std::string("discard_quarantined_policy is not available yet"));
}

CommandResult set_policy_pin(const CommandContext&, SecretBuffer) {
  return unexpected(std::string("set_policy_pin is not available yet"));
}

CommandResult retry_policy_state(const CommandContext&) {
  return unexpected(std::string("retry_policy_state is not available yet"));
}

}  // namespace vorlind::shell
