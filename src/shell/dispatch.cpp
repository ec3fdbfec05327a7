// PLACEHOLDER: the dispatcher is built by the commands work.
#include "shell/dispatch.h"

namespace vorlind::shell {

bool dispatch_command(const CommandContext&, const std::string&, Json, CommandReply) { return false; }

}  // namespace vorlind::shell
