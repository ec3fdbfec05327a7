// The shell's activity recorder and status sink: every agent event becomes a
// time-stamped line in one of the two logs (rotated at 5 MiB, refused
// approvals throttled to one line per 10 s, routine entries folded under a
// flood, from one client process or from many) and, unless it is a list request (which the page
// does not show) or folded, an "activity" event; every agent status is kept
// for agent_status and announced.
#include <algorithm>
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

// Appends the entry's line to its log; the failure's text when it was not written.
std::optional<std::string> append_entry(ActivityLog& log, const ActivityEntry& entry) {
  try {
    const std::string line = serialize_activity_entry(entry);
    LogAppender& file = entry.kind == "connection" ? log.connections_file : log.activity_file;
    std::lock_guard lock(log.file_lock);
    if (auto appended = file.append(line, log.moves); !appended) return std::move(appended.error());
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

// Writes the entry (unless `write` is false) and tells the page, as every
// entry's line is written.
void ShellAgentHooks::write_and_announce(const ActivityEntry& entry, bool write) {
  ActivityLog& log = *state_->activity_log;
  std::optional<std::string> failure;
  if (write) failure = append_entry(log, entry);
  if (failure) {
    report_failure(*failure);
    emit_quietly(*app_, "audit-error", Json(*failure));
  }
  // The page shows no list requests (get_activity leaves them out), so
  // their events are not sent: a flood of them costs the page nothing and
  // never crowds out an event it shows. The entry's JSON value reaches the
  // page as the same characters as the line (texts that are not UTF-8 with
  // U+FFFD in both).
  if (entry.kind != "list") emit_quietly(*app_, "activity", activity_entry_to_json(entry));
}

void ShellAgentHooks::write_due_folds() {
  ActivityLog& log = *state_->activity_log;
  for (const ActivityEntry& line : log.folding.take_due(log.monotonic_clock())) write_and_announce(line, true);
}

void ShellAgentHooks::record_activity(ActivityEvent event) {
  try {
    // The wall clock in 100-nanosecond units, as the log has always had it.
    UtcTimestamp now = UtcTimestamp::now();
    now.nanos -= now.nanos % 100;
    ActivityEntry entry = make_activity_entry(std::move(event), now);
    ActivityLog& log = *state_->activity_log;
    // Folded lines whose interval has ended go first, so they keep their
    // place before this entry.
    write_due_folds();
    if (is_throttled_result(entry.result)) {
      write_and_announce(entry, pass_throttle(log));
    } else if (const auto admitted = log.folding.admit(entry, log.monotonic_clock());
               admitted == ActivityFolding::Admission::Write) {
      write_and_announce(entry, true);
    } else if (admitted == ActivityFolding::Admission::FirstFold) {
      // Folded: its line, and the page's event, come when the fold is due;
      // the writer of due folds starts watching.
      { std::lock_guard lock(flusher_mutex_); }
      folds_waiting_.notify_one();
    }
  } catch (...) {
    // The agent relies on nothing but the return.
  }
}

void ShellAgentHooks::write_folds_when_due(std::stop_token stop) {
  ActivityLog& log = *state_->activity_log;
  while (!stop.stop_requested()) {
    std::unique_lock lock(flusher_mutex_);
    const auto due = log.folding.next_due();
    if (!due) {
      folds_waiting_.wait(lock, stop, [&] { return log.folding.next_due().has_value(); });
      continue;
    }
    // The clock may be a test's, moved on by hand: looked at again at least
    // every 250 ms.
    const auto left = std::min<std::chrono::steady_clock::duration>(*due - log.monotonic_clock(),
                                                                      std::chrono::milliseconds(250));
    if (left > std::chrono::steady_clock::duration::zero()) {
      folds_waiting_.wait_for(lock, stop, left, [] { return false; });
    }
    lock.unlock();
    try {
      write_due_folds();
    } catch (...) {
    }
  }
}

void write_pending_folds(ActivityLog& log) {
  for (const ActivityEntry& line : log.folding.take_all()) {
    if (auto failure = append_entry(log, line)) report_failure(*failure);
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
