/*
 * Builds the shell's agent hooks and status sink, and ties the fold-writing thread to the hooks'
 * life: a call while the thread is joinable does nothing, and the destructor stops and joins it
 * before writing what is still pending.
 */
#include "shell/shell_hooks.h"

namespace vorlind::shell {

ShellAgentHooks::ShellAgentHooks(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                                 ApprovalSettings settings)
    : app_(std::move(app)), state_(std::move(state)), settings_(std::move(settings)) {}

void ShellAgentHooks::start_writing_due_folds() {
  if (!flusher_.joinable()) {
    flusher_ = std::jthread([this](std::stop_token stop) { write_folds_when_due(std::move(stop)); });
  }
}

ShellAgentHooks::~ShellAgentHooks() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  // This runs after the join, so the thread no longer writes to the log.
  if (state_ && state_->activity_log) write_pending_folds(*state_->activity_log);
}

ShellStatusSink::ShellStatusSink(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state)
    : app_(std::move(app)), state_(std::move(state)) {}

}  // namespace vorlind::shell
