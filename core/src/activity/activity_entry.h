#pragma once
// One activity-log record and its one JSON form: the log line, the page's
// "activity" event payload and each element of the activity replies are all
// written by serialize_activity_entry, so they are the same characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_records.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace vorlind {

// Fields in the order of the JSON members.
struct ActivityEntry {
  UtcTimestamp ts;   // when the shell recorded the entry
  std::string kind;  // "list", "sign" or "connection"
  std::optional<std::string> key_id;
  std::optional<std::string> key_name;
  std::string client;
  std::optional<std::string> client_path;
  std::optional<std::uint32_t> client_pid;
  std::optional<std::string> client_executable;
  std::string result;
  // How many entries of the same content a folded line stands for; absent
  // on every line written one by one.
  std::optional<std::uint64_t> count;
  // How many client processes (by pid) a folded line stands for, when more
  // than one; its client_pid is then absent.
  std::optional<std::uint64_t> processes;

  bool operator==(const ActivityEntry&) const = default;
};

// The event stamped with the time the shell recorded it.
ActivityEntry make_activity_entry(ActivityEvent event, UtcTimestamp ts);

// One member: the text as a JSON string, or null when absent.
void serialize_optional_string_field(nlohmann::ordered_json& object, std::string_view key,
                                     const std::optional<std::string>& value);
// The member "client_pid": a decimal number, or null when absent.
void serialize_client_pid(nlohmann::ordered_json& object, std::optional<std::uint32_t> pid);

// The entry as a JSON object with all nine members in order (absent values as
// null), then "count" and "processes" when the entry has them. Embed it in a larger value and dump with dump_compact_json.
nlohmann::ordered_json activity_entry_to_json(const ActivityEntry& entry);

// Compact JSON of the entry, appended to the sink (a sink in memory cannot fail).
void serialize_activity_entry(const ActivityEntry& entry, std::string& sink);
std::string serialize_activity_entry(const ActivityEntry& entry);

// Compact JSON text of any value: no white space between tokens, characters
// beyond ASCII unescaped, invalid UTF-8 replaced by U+FFFD.
std::string dump_compact_json(const nlohmann::ordered_json& value);

// Reads one stored line (without its line ending). Strict: one JSON object,
// white space around it only, no member of the entry given twice, ts, kind,
// client and result required, "count" and "processes" (when present) whole
// numbers of at least 1. The error text is for diagnostics only.
Result<ActivityEntry, std::string> read_activity_entry(std::string_view line);

}  // namespace vorlind
