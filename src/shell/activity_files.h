#pragma once
// The file work on one activity log (live file, generation 1, generation 2):
// appending a line with size-based rotation, and reading the newest entries.
// Callers hold the log's file_lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_entry.h"
#include "util/result.h"

namespace vorlind::shell {

// A live file is rotated before a line would take it past this size.
inline constexpr std::uint64_t kLogRotationBytes = 5'242'880;

// Appends the JSON object and a line feed to the live file, rotating first
// when the file's size plus the line exceeds kLogRotationBytes (generation 2
// is dropped, 1 becomes 2, the live file becomes 1). The error is the OS
// error's text. No descriptor stays open.
Result<void, std::string> append_log_line(const std::filesystem::path& live_file, std::string_view json_object);

// The newest entries that `keep` accepts, newest first: the live file, then
// generation 1, then 2, each from its last line. A file that cannot be read
// or is not valid UTF-8 as a whole is skipped; lines that are not one valid
// entry are skipped. Stops when `limit` entries are found; 0 means no limit.
// `skip_kind`, when not empty, is a kind that `keep` refuses: lines written
// with it are passed over without parsing.
std::vector<ActivityEntry> read_newest_entries(const std::filesystem::path& live_file, std::size_t limit,
                                               const std::function<bool(const ActivityEntry&)>& keep,
                                               std::string_view skip_kind = {});

// True when the line starts as the recorder writes an entry of this kind:
// {"ts":"…","kind":"<kind>", with no escape in either value. Such a line is
// either an entry of that kind or not a valid entry at all (a second "kind"
// would make it invalid), so a reader that skips the kind may skip the line
// without parsing it.
bool written_with_kind(std::string_view line, std::string_view kind);

}  // namespace vorlind::shell
