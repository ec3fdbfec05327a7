// get_activity, get_connections and clear_activity: the page's view of the
// two activity logs. Reading takes no lock (the recorder never waits for a
// reader); clearing holds the file lock, as appending does.
#include "activity/log_files.h"
#include "shell/activity_files.h"
#include "shell/activity_folding.h"
#include "shell/commands.h"

namespace vorlind::shell {
namespace {

// The replies list entries newest first by time: the reader looks back far
// enough for a folded line, written when its interval ends.
static_assert(kLongestLineDelay > kLongestFoldInterval);

CommandResult newest_entries(ActivityLog& log, const std::filesystem::path& live_file, std::size_t limit,
                             bool (*keep)(const ActivityEntry&), std::string_view skip_kind = {}) {
  Json reply = Json::array();
  for (const ActivityEntry& entry :
       read_newest_entries(live_file, log.moves, limit, keep, skip_kind, log.read_pauses)) {
    reply.push_back(activity_entry_to_json(entry));
  }
  return reply;
}

}  // namespace

CommandResult get_activity(const CommandContext& context, std::size_t limit) {
  ActivityLog& log = *context.state->activity_log;
  return newest_entries(
      log, log.activity_path, limit, [](const ActivityEntry& entry) { return entry.kind != "list"; }, "list");
}

CommandResult get_connections(const CommandContext& context, std::size_t limit) {
  ActivityLog& log = *context.state->activity_log;
  return newest_entries(log, log.connections_path, limit,
                        [](const ActivityEntry& entry) { return entry.kind == "connection"; });
}

CommandResult clear_activity(const CommandContext& context) {
  ActivityLog& log = *context.state->activity_log;
  std::lock_guard lock(log.file_lock);
  // The recorder would notice the deleted files by itself at its next line;
  // letting go of them now gives their space back at once.
  log.activity_file.close();
  log.connections_file.close();
  return log.moves.during_move([&]() -> CommandResult {
    auto activity = clear_log_files(log.activity_path);
    if (!activity.ok()) return unexpected(std::move(activity.error()));
    auto connections = clear_log_files(log.connections_path);
    if (!connections.ok()) return unexpected(std::move(connections.error()));
    return Json(nullptr);
  });
}

}  // namespace vorlind::shell
