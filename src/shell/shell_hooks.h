#pragma once
// The shell's side of the agent's callback interfaces: ShellAgentHooks asks the
// user to approve a signature and records activity; ShellStatusSink keeps and
// announces the agent's status.
#include <chrono>
#include <memory>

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
class ShellAgentHooks final : public AgentHooks {
 public:
  ShellAgentHooks(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                  ApprovalSettings settings = {});

  ApprovalOutcome request_approval(const KeyMeta& key, const ClientIdentity& client,
                                   const SignDataInfo& request, std::stop_token client_gone) override;
  void record_activity(ActivityEvent event) override;

 private:
  std::shared_ptr<const ShellApp> app_;
  std::shared_ptr<AppState> state_;
  ApprovalSettings settings_;
};

class ShellStatusSink final : public AgentStatusSink {
 public:
  ShellStatusSink(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state);
  void publish_status(AgentStatus status) override;

 private:
  std::shared_ptr<const ShellApp> app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vorlind::shell
