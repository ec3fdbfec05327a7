#include "shell/dispatch.h"

#include <exception>
#include <memory>

#include "shell/command_table.h"

namespace vorlind::shell {
namespace {

// The call's arguments; PIN strings inside are wiped when it is released,
// whichever way the call ends (answered, refused, or a task never run).
struct CallArguments {
  CallArguments(const CommandSpec& spec, Json json) : spec(spec), json(std::move(json)) {}
  ~CallArguments() { wipe_secret_arguments(spec.args, json); }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  const CommandSpec& spec;
  Json json;
};

// Extracts the arguments and runs the body. An exception from a body is
// answered with its text rather than let through to the caller's thread.
CommandResult run_command(const CommandContext& context, CallArguments& call) {
  auto extracted = extract_arguments(call.spec.name, call.spec.args, call.json);
  wipe_secret_arguments(call.spec.args, call.json);
  if (!extracted.ok()) return unexpected(std::move(extracted.error()));
  try {
    return call.spec.run(context, extracted.value());
  } catch (const std::exception& error) {
    return unexpected(std::string(error.what()));
  } catch (...) {
    return unexpected(std::string("command failed"));
  }
}

}  // namespace

bool dispatch_command(const CommandContext& context, const std::string& command, Json args, CommandReply reply) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) {
    // Not a command: still wipe anything sent under a PIN argument's name.
    for (const CommandSpec& any : command_table()) wipe_secret_arguments(any.args, args);
    return false;
  }
  auto call = std::make_shared<CallArguments>(*spec, std::move(args));
  if (spec->runs == CommandRuns::Inline) {
    reply(run_command(context, *call));
    return true;
  }
  context.app->spawn_task([context, call, reply = std::move(reply)]() mutable {
    CommandResult result = run_command(context, *call);
    call.reset();
    reply(std::move(result));
  });
  return true;
}

}  // namespace vorlind::shell
