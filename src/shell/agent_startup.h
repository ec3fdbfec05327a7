#pragma once
// The agent part of the setup step: the two callback objects the agent calls
// and the accept loop, started detached on its own executor.
#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "agent/accept_loop.h"
#include "shell/app_state.h"
#include "shell/shell_app.h"
#include "shell/shell_hooks.h"

namespace vorlind::shell {

struct AgentExecutors {
  // Runs the accept loop and every connection: one thread serves them fastest.
  asio::any_io_executor agent;
  // Runs approvals and signing, which wait for the user or the TPM.
  asio::any_io_executor blocking;
};

struct AgentCallbacks {
  std::shared_ptr<ShellAgentHooks> hooks;
  std::shared_ptr<ShellStatusSink> status_sink;
};

// Called once, with the socket path, the first time the agent serves.
using ServingCallback = std::function<void(const std::string& socket_path)>;

// Creates ShellAgentHooks and ShellStatusSink over `state` and starts
// agent_accept_loop at state->pipe_name on `executors.agent`; the task is
// never awaited. `loop` gives the accept loop's options (its blocking
// executor is `executors.blocking`). Answers the callback objects (the agent
// task holds its own references).
AgentCallbacks start_agent(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                           const AgentExecutors& executors, ApprovalSettings approval = {},
                           AcceptLoopOptions loop = {}, ServingCallback on_serving = {});

}  // namespace vorlind::shell
