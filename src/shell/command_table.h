#pragma once
// The page's 19 commands: name, arguments in extraction order, where each
// runs, and the call into its body (commands.h). The dispatcher and the
// contract test read this one table.
#include <span>
#include <string_view>
#include <vector>

#include "shell/command_args.h"
#include "shell/commands.h"

namespace vorlind::shell {

enum class CommandRuns {
  Inline,  // on the calling (main) thread, inside dispatch_command
  Task,    // through ShellApp::spawn_task; arguments are extracted there
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandRuns runs;
  // Calls the body with the extracted arguments.
  CommandResult (*run)(const CommandContext& context, ExtractedArgs& args);
};

std::span<const CommandSpec> command_table();

// The entry whose name equals `name` byte for byte, or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace vorlind::shell
