// PLACEHOLDER: these commands are not built yet; each answers an error.
#include "shell/commands.h"

namespace vorlind::shell {

CommandResult create_key(const CommandContext&, CreateKeyArgs) {
  return unexpected(std::string("create_key is not available yet"));
}

}  // namespace vorlind::shell
