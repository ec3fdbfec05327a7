/*
 * Builds the agent status as an object whose single member is named after the variant's
 * alternative, and dumps it with the same compact writer as activity entries.
 */
#include "activity/agent_status_json.h"

#include "activity/activity_entry.h"

namespace vorlind {

using nlohmann::ordered_json;

ordered_json agent_status_to_json(const AgentStatus& status) {
  ordered_json body = ordered_json::object();
  ordered_json out = ordered_json::object();
  // Each branch fills body, then moves it under the alternative's name.
  if (const auto* running = std::get_if<AgentStatus::Running>(&status.state)) {
    body["pipe"] = running->pipe;
    // The policy mode sits one level deeper, inside its own object.
    body["client_identity_policy"] = ordered_json::object({{"mode", running->client_identity_policy.mode}});
    out["Running"] = std::move(body);
  } else if (const auto* busy = std::get_if<AgentStatus::PipeBusy>(&status.state)) {
    body["pipe"] = busy->pipe;
    out["PipeBusy"] = std::move(body);
  } else {
    body["detail"] = std::get<AgentStatus::Error>(status.state).detail;
    out["Error"] = std::move(body);
  }
  return out;
}

void serialize_agent_status(const AgentStatus& status, std::string& sink) {
  sink += dump_compact_json(agent_status_to_json(status));
}

std::string serialize_agent_status(const AgentStatus& status) {
  std::string out;
  serialize_agent_status(status, out);
  return out;
}

}  // namespace vorlind
