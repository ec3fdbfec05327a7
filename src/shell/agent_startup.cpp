/*
 * Builds the agent's two callback objects and starts the accept loop. The hooks start their writer
 * of due folds before the loop can call them. When a serving callback is given, the status sink is
 * wrapped in ServingNotice. The loop runs detached on the agent executor, with the blocking
 * executor put into its session options.
 */
#include "shell/agent_startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <mutex>
#include <variant>

namespace vorlind::shell {

namespace {

// Passes every status on, and tells `on_serving` the path the first time
// the agent serves.
class ServingNotice final : public AgentStatusSink {
 public:
  ServingNotice(std::shared_ptr<AgentStatusSink> inner, ServingCallback on_serving)
      : inner_(std::move(inner)), on_serving_(std::move(on_serving)) {}

  void publish_status(AgentStatus status) override {
    const auto* running = std::get_if<AgentStatus::Running>(&status.state);
    // The path is copied before the status is moved into the inner sink, so the callback still
    // gets it afterwards.
    const std::string path = running != nullptr ? running->pipe : std::string();
    inner_->publish_status(std::move(status));
    // call_once runs the callback only on the first Running status, and concurrent callers wait
    // until it returns.
    if (running != nullptr) std::call_once(once_, [&] { on_serving_(path); });
  }

 private:
  std::shared_ptr<AgentStatusSink> inner_;
  ServingCallback on_serving_;
  std::once_flag once_;
};

}  // namespace

AgentCallbacks start_agent(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                           const AgentExecutors& executors, ApprovalSettings approval, AcceptLoopOptions loop,
                           ServingCallback on_serving) {
  auto hooks = std::make_shared<ShellAgentHooks>(app, state, std::move(approval));
  hooks->start_writing_due_folds();
  auto sink = std::make_shared<ShellStatusSink>(app, state);
  std::shared_ptr<AgentStatusSink> loop_sink = sink;
  // Only the accept loop sees the wrapper; the caller is answered the plain sink.
  if (on_serving) loop_sink = std::make_shared<ServingNotice>(sink, std::move(on_serving));
  loop.session.blocking = executors.blocking;
  asio::co_spawn(executors.agent, agent_accept_loop(state->pipe_name, state->key_store, hooks, loop_sink, loop),
                 asio::detached);
  return AgentCallbacks{std::move(hooks), std::move(sink)};
}

}  // namespace vorlind::shell
