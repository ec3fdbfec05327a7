#pragma once
// The shell's side of the agent's callback interfaces: ShellAgentHooks asks the
// user to approve a signature and records activity; ShellStatusSink keeps and
// announces the agent's status.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent_hooks.h"
#include "shell/app_state.h"
#include "shell/shell_app.h"

namespace vorlind::presence {
class PresenceVerifier;
}

namespace vorlind::shell {

// What start-up chooses for the approval prompt on this platform; tests pass
// doubles and a shorter deadline.
struct ApprovalSettings {
  // The system presence check; none means presence is not available (every
  // approval is denied).
  std::shared_ptr<presence::PresenceVerifier> presence;
  // How long the presence check may take (monotonic clock): then it is
  // cancelled, the system's dialog with it, and the request denied, so a
  // wedged or missing authentication agent cannot hold the one approval.
  std::chrono::steady_clock::duration presence_timeout = std::chrono::seconds(120);
  // How long a PIN prompt waits for the user (monotonic clock).
  std::chrono::steady_clock::duration pin_timeout = std::chrono::seconds(120);
};

// Both objects reach the shared objects only through AppState.
//
// While the activity log folds routine entries of a flood, each folded line
// is written once its interval has ended: at the next entry, and (once
// start_writing_due_folds was called) by a thread of the hooks when no
// further entry comes. Lines still pending are written when the hooks end.
class ShellAgentHooks final : public AgentHooks {
 public:
  ShellAgentHooks(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                  ApprovalSettings settings = {});
  ~ShellAgentHooks() override;
  ShellAgentHooks(const ShellAgentHooks&) = delete;
  ShellAgentHooks& operator=(const ShellAgentHooks&) = delete;

  ApprovalOutcome request_approval(const KeyMeta& key, const ClientIdentity& client,
                                   const SignDataInfo& request, std::stop_token client_gone) override;
  void record_activity(ActivityEvent event) override;

  // Starts the thread that writes folded lines when they fall due. The
  // program starts it with the agent; tests that move the log's clock by
  // hand leave it out and see lines written at the next entry.
  void start_writing_due_folds();

 private:
  void write_and_announce(const ActivityEntry& entry, bool write);
  void write_due_folds();
  void write_folds_when_due(std::stop_token stop);

  std::shared_ptr<const ShellApp> app_;
  std::shared_ptr<AppState> state_;
  ApprovalSettings settings_;
  std::mutex flusher_mutex_;
  std::condition_variable_any folds_waiting_;
  std::jthread flusher_;  // last: it stops before the members it uses go
};

// Writes every folded line still pending, due or not (the program ends).
void write_pending_folds(ActivityLog& log);

class ShellStatusSink final : public AgentStatusSink {
 public:
  ShellStatusSink(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state);
  void publish_status(AgentStatus status) override;

 private:
  std::shared_ptr<const ShellApp> app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vorlind::shell
