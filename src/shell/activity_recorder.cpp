// The shell's activity recorder and status sink: every agent event becomes a
// time-stamped line in one of the two logs (rotated at 5 MiB, refused
// approvals throttled to one line per 10 s) and, unless it is a list request
// (which the page does not show), an "activity" event; every agent status is
// kept for agent_status and announced.
#include <cstdio>
#include <exception>

#include "activity/activity_entry.h"
#include "activity/agent_status_json.h"
#include "shell/activity_files.h"
#include "shell/shell_hooks.h"

namespace vorlind::shell {
namespace {

constexpr auto kThrottleWindow = std::chrono::seconds(10);

bool is_throttled_result(const std::string& result) {
  return result == activity_result::kApprovalBusy || result == activity_result::kApprovalCooldown;
}

// Test-and-set of the throttle: true when the line may be written (and the
// window restarts now), false when it falls inside the window of the last
// line let through. A clock that went backwards counts as inside.
bool pass_throttle(ActivityLog& log) {
  auto now = log.monotonic_clock();
  std::lock_guard lock(log.throttle_mutex);
  if (log.last_throttled && (now < *log.last_throttled || now - *log.last_throttled < kThrottleWindow)) {
    return false;
  }
  log.last_throttled = now;
  return true;
}

// Events never fail the recorder.
void emit_quietly(const ShellApp& app, std::string_view event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

void report_failure(const std::string& text) {
  std::string line = "failed to append security activity log: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ShellAgentHooks::record_activity(ActivityEvent event) {
  try {
    // The wall clock in 100-nanosecond units, as the log has always had it.
    UtcTimestamp now = UtcTimestamp::now();
    now.nanos -= now.nanos % 100;
    ActivityEntry entry = make_activity_entry(std::move(event), now);
    ActivityLog& log = *state_->activity_log;
    const bool write = !is_throttled_result(entry.result) || pass_throttle(log);
    // The page shows no list requests (get_activity leaves them out), so
    // their events are not sent: a flood of them costs the page nothing and
    // never crowds out an event it shows.
    const bool announce = entry.kind != "list";

    std::optional<std::string> failure;
    if (write) {
      try {
        const std::string line = serialize_activity_entry(entry);
        LogAppender& file = entry.kind == "connection" ? log.connections_file : log.activity_file;
        std::lock_guard lock(log.file_lock);
        if (auto appended = file.append(line, log.moves); !appended) failure = std::move(appended.error());
      } catch (const std::exception& error) {
        failure = std::string(error.what());
      }
    }
    if (failure) {
      report_failure(*failure);
      emit_quietly(*app_, "audit-error", Json(*failure));
    }
    // The entry's JSON value, which reaches the page as the same characters
    // as the line (texts that are not UTF-8 with U+FFFD in both).
    if (announce) emit_quietly(*app_, "activity", activity_entry_to_json(entry));
  } catch (...) {
    // The agent relies on nothing but the return.
  }
}

void ShellStatusSink::publish_status(AgentStatus status) {
  try {
    AgentStatus copy = status;
    {
      std::lock_guard lock(state_->current_status->mutex);
      state_->current_status->status = std::move(status);
    }
    emit_quietly(*app_, "agent-status", agent_status_to_json(copy));
  } catch (...) {
  }
}

}  // namespace vorlind::shell
