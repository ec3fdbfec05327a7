#pragma once
// The two callback interfaces through which the agent calls the shell. One
// object of each is shared by the accept loop, every connection task and the
// blocking pool, so implementations must be safe for concurrent calls.
#include <stop_token>

#include "agent/agent_records.h"
#include "store/key_meta.h"

namespace vorlind {

class AgentHooks {
 public:
  virtual ~AgentHooks() = default;

  // Blocks until the user has answered (presence check, then the PIN for a key
  // that requires one); the agent calls it only on the blocking pool.
  // `client_gone` is stopped when the client hangs up while the approval is
  // pending: the prompt should end at once, as a refusal.
  virtual ApprovalOutcome request_approval(const KeyMeta& key, const ClientIdentity& client,
                                           const SignDataInfo& request, std::stop_token client_gone) = 0;

  // Returns once the event is logged and announced; reports no failure.
  virtual void record_activity(ActivityEvent event) = 0;
};

class AgentStatusSink {
 public:
  virtual ~AgentStatusSink() = default;

  // Keeps the status as the current one and announces it; reports no failure.
  virtual void publish_status(AgentStatus status) = 0;
};

}  // namespace vorlind
