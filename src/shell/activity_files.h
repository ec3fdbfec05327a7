#pragma once
// The file work on one activity log (live file, generation 1, generation 2):
// appending a line with size-based rotation, and reading the newest entries.
//
// Writers (appending, rotating, clearing) hold the log's file_lock. Readers
// take no lock, so a writer never waits for a reader, however long the read:
// a reader first opens the three files as they stood at one moment (see
// LogMoves), then reads them through those descriptors while writers go on.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_entry.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace vorlind::shell {

// A live file is rotated before a line would take it past this size. A
// reader reads no more than this much from the end of any one file.
inline constexpr std::uint64_t kLogRotationBytes = 5'242'880;

// How long after its time stamp a line may be written. A folded line carries
// the time of the newest entry it stands for and is written when its fold's
// interval ends (a minute or so at most); this leaves room beyond that for a
// recorder held up by a slow disk or a clearing. Readers that list entries
// newest first by time look this far back past the entries they return.
inline constexpr std::chrono::seconds kLongestLineDelay{120};

// Counts the writers' moves of log files (rotations and clearings). The
// count is odd while a move is under way; a reader that sees the same even
// count before and after opening a log's files knows that no move happened
// in between, so the files it holds are the generations of one moment.
class LogMoves {
 public:
  // Runs `move` with the count odd. The caller holds the log's file lock.
  template <typename Move>
  auto during_move(Move&& move) {
    struct Settle {
      LogMoves& moves;
      ~Settle() {
        moves.count_.fetch_add(1);
        moves.count_.notify_all();
      }
    };
    count_.fetch_add(1);
    Settle settle{*this};
    return move();
  }
  // The count once no move is under way (waits for a running one to end).
  std::uint64_t settled() const;
  bool unchanged_since(std::uint64_t count) const { return count_.load() == count; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The live file of one log, kept open between lines so that appending one
// costs a look at the path and one write.
//
// Each append first checks that the path still names the open file (same
// device and inode, still a regular file); a file removed, renamed or
// replaced behind the program's back (a clearing, a rotation, a user's hand,
// a FIFO planted there) is noticed there and the path opened anew, so no line
// goes into a file that is no longer the log. The live file is opened only
// when it is a regular file, never waiting (a FIFO there is refused at once).
//
// Before a line would take the file's size past kLogRotationBytes the log is
// rotated (generation 1 becomes 2, replacing it, and the live file becomes 1;
// when generation 1 is missing, as after a rotation cut short between its two
// renames, generation 2 is kept) and the line starts a new live file. A line
// that cannot be written whole is cut back off, so a full disk never leaves a
// torn line; a line is started on a line of its own when the file does not
// end with a line feed.
//
// Not safe for concurrent use: the owner serialises calls (the log's file
// lock). Errors name the file.
class LogAppender {
 public:
  explicit LogAppender(std::filesystem::path live_file) : live_file_(std::move(live_file)) {}

  const std::filesystem::path& live_file() const { return live_file_; }

  // Appends the JSON object and a line feed. `moves` counts the rotation.
  Result<void, std::string> append(std::string_view json_object, LogMoves& moves);

  // Lets go of the open file (after the log's files were deleted: the space
  // of a deleted file is given back at once, not at the next line).
  void close();

 private:
  struct OpenFile {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    // The file's size just after the last whole line this appender wrote:
    // while the size is still that, the file ends with a line feed.
    std::optional<std::uint64_t> own_end;
  };
  // The open file when the path still names it, else the path opened anew;
  // `size` is the file's current size.
  Result<OpenFile*, std::string> current(std::uint64_t& size);

  std::filesystem::path live_file_;
  std::optional<OpenFile> file_;
};

// One line appended by a LogAppender made for this call alone (the file is
// opened and closed again).
Result<void, std::string> append_log_line(const std::filesystem::path& live_file, std::string_view json_object,
                                          LogMoves& moves);

// Points where a test stops a reader of a log, each called with the
// generation (0 the live file, 1 and 2 the older ones) when set.
struct LogReadPauses {
  std::function<void(std::size_t generation)> after_opening;   // after each open (present or not)
  std::function<void(std::size_t generation)> before_reading;  // before each file present is read
};

// The three files of one log, opened at one moment without the file lock
// (generations that do not exist, or are not regular files, are absent).
// Reading them later gives the log as it stood at that moment: lines
// appended afterwards are not read, each entry appears once however many
// rotations or clearings happen meanwhile (a rotated file is still read
// through its descriptor), no generation is skipped, and a line being written
// at that moment is never returned torn (only whole lines are entries).
class LogSnapshot {
 public:
  static LogSnapshot open(const std::filesystem::path& live_file, const LogMoves& moves,
                          const LogReadPauses& pauses = {});

  // The newest entries that `keep` accepts, newest first by time stamp
  // (entries of one time in the order written). A folded line is written
  // after entries newer than it, so the order written is not the order of
  // time: the files are read from the newest line written back (the live
  // file, then generation 1, then 2), and only as far back as the entries
  // found need, plus kLongestLineDelay, which no line written earlier can be
  // newer than (a read costs by its limit, not by the size of the log). No
  // file is read further back than its last kLogRotationBytes bytes. A file that cannot be read, or whose whole lines
  // read are not valid UTF-8, is skipped (the entries it gave are dropped);
  // lines that are not one valid entry are skipped. An
  // unterminated last line counts only when it is a whole entry, and never
  // makes its file invalid (it may be a line still being written). At most
  // `limit` entries; 0 means no limit (every file is read). `skip_kind`, when not empty,
  // is a kind that `keep` refuses: lines written with it are passed over
  // without parsing.
  std::vector<ActivityEntry> newest_entries(std::size_t limit, const std::function<bool(const ActivityEntry&)>& keep,
                                            std::string_view skip_kind = {}, const LogReadPauses& pauses = {}) const;

 private:
  struct File {
    UniqueFd fd;
    std::uint64_t size = 0;  // when opened
  };
  std::array<std::optional<File>, 3> files_;
};

// LogSnapshot::open then newest_entries.
std::vector<ActivityEntry> read_newest_entries(const std::filesystem::path& live_file, const LogMoves& moves,
                                               std::size_t limit,
                                               const std::function<bool(const ActivityEntry&)>& keep,
                                               std::string_view skip_kind = {}, const LogReadPauses& pauses = {});

// True when the line starts as the recorder writes an entry of this kind:
// {"ts":"…","kind":"<kind>", with no escape in either value. Such a line is
// either an entry of that kind or not a valid entry at all (a second "kind"
// would make it invalid), so a reader that skips the kind may skip the line
// without parsing it.
bool written_with_kind(std::string_view line, std::string_view kind);

// The time stamp of a line that written_with_kind accepts: the text between
// its opening {"ts":" and the next quote (which holds no escape there).
std::optional<UtcTimestamp> written_time(std::string_view line);

}  // namespace vorlind::shell
