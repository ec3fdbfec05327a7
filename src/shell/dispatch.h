#pragma once
// The page's command dispatcher: finds the command by its exact name, extracts
// and checks its arguments in table order, runs it inline (main thread) or as
// a task (ShellApp::spawn_task) and answers through `reply`, exactly once.
#include <functional>
#include <string>

#include "shell/commands.h"

namespace vorlind::shell {

using CommandReply = std::function<void(CommandResult)>;

// False when `command` is not one of the page's commands: nothing is answered
// and the caller rejects with "Command <name> not found".
bool dispatch_command(const CommandContext& context, const std::string& command, Json args, CommandReply reply);

}  // namespace vorlind::shell
