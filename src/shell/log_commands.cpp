// PLACEHOLDER: these commands are not built yet; each answers an error.
#include "shell/commands.h"

namespace vorlind::shell {

CommandResult get_activity(const CommandContext&, std::size_t) {
  return unexpected(std::string("get_activity is not available yet"));
}

CommandResult get_connections(const CommandContext&, std::size_t) {
  return unexpected(std::string("get_connections is not available yet"));
}

CommandResult clear_activity(const CommandContext&) {
  return unexpected(std::string("clear_activity is not available yet"));
}

}  // namespace vorlind::shell
