#pragma once
// The agent part of the setup step: the two callback objects the agent calls
// and the accept loop, started detached on its own executor.
#include <asio/any_io_executor.hpp>

#include <memory>

#include "shell/shell_app.h"
#include "shell/shell_hooks.h"
#include "shell/startup.h"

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

// Creates ShellAgentHooks and ShellStatusSink over the setup values and starts
// agent_accept_loop on `executors.agent`; the task is never awaited. Answers
// the callback objects (the agent task holds its own references).
AgentCallbacks start_agent(std::shared_ptr<const ShellApp> app, const SetupValues& values,
                           const AgentExecutors& executors, ApprovalSettings approval = {});

}  // namespace vorlind::shell
