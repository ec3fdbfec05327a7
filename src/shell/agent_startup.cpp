#include "shell/agent_startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/accept_loop.h"

namespace vorlind::shell {

AgentCallbacks start_agent(std::shared_ptr<const ShellApp> app, const SetupValues& values,
                           const AgentExecutors& executors, ApprovalSettings approval) {
  auto hooks = std::make_shared<ShellAgentHooks>(app, values.activity_log, values.key_store, values.pin_prompts,
                                                 values.presence_prompts, values.prompt_id_counter,
                                                 std::move(approval));
  auto sink = std::make_shared<ShellStatusSink>(app, values.current_status);
  AcceptLoopOptions options;
  options.session.blocking = executors.blocking;
  asio::co_spawn(executors.agent, agent_accept_loop(values.pipe_name, values.key_store, hooks, sink, options),
                 asio::detached);
  return AgentCallbacks{std::move(hooks), std::move(sink)};
}

}  // namespace vorlind::shell
