// PLACEHOLDER: the activity recorder and the status sink are built by the
// commands work; until then events are announced and nothing is written.
#include "activity/activity_entry.h"
#include "activity/agent_status_json.h"
#include "shell/shell_hooks.h"

namespace vorlind::shell {

void ShellAgentHooks::record_activity(ActivityEvent event) {
  (void)event;
}

void ShellStatusSink::publish_status(AgentStatus status) {
  std::lock_guard lock(current_status_->mutex);
  current_status_->status = std::move(status);
}

}  // namespace vorlind::shell
