#include "shell/agent_startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vorlind::shell {

AgentCallbacks start_agent(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                           const AgentExecutors& executors, ApprovalSettings approval, AcceptLoopOptions loop) {
  auto hooks = std::make_shared<ShellAgentHooks>(app, state, std::move(approval));
  auto sink = std::make_shared<ShellStatusSink>(app, state);
  loop.session.blocking = executors.blocking;
  asio::co_spawn(executors.agent, agent_accept_loop(state->pipe_name, state->key_store, hooks, sink, loop),
                 asio::detached);
  return AgentCallbacks{std::move(hooks), std::move(sink)};
}

}  // namespace vorlind::shell
