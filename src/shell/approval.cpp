// PLACEHOLDER: the approval prompt (presence check, then the PIN) is built by
// the approval work. Until then every request is denied: nothing may approve
// a signature without the user.
#include "shell/commands.h"
#include "shell/shell_hooks.h"

namespace vorlind::shell {

ApprovalOutcome ShellAgentHooks::request_approval(const KeyMeta&, const ClientIdentity&, const SignDataInfo&,
                                                  std::stop_token) {
  return ApprovalOutcome::denied();
}

CommandResult submit_pin(const CommandContext&, std::uint64_t, std::optional<SecretBuffer>) {
  return unexpected(std::string("PIN request has expired"));
}

}  // namespace vorlind::shell
