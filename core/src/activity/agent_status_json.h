#pragma once
// The JSON form of the agent status, for the "agent-status" event and the
// agent_status command: {"Running":{"pipe":…,"client_identity_policy":{"mode":"not-applicable"}}},
// {"PipeBusy":{"pipe":…}} or {"Error":{"detail":…}}.
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_records.h"

namespace vorlind {

nlohmann::ordered_json agent_status_to_json(const AgentStatus& status);

// Compact JSON, appended to the sink.
void serialize_agent_status(const AgentStatus& status, std::string& sink);
std::string serialize_agent_status(const AgentStatus& status);

}  // namespace vorlind
