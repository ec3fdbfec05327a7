// PLACEHOLDER: these commands are not built yet; each answers an error.
#include "shell/commands.h"

namespace vorlind::shell {

CommandResult get_client_icon(const CommandContext&, std::optional<std::string>, std::string) {
  return unexpected(std::string("get_client_icon is not available yet"));
}

}  // namespace vorlind::shell
