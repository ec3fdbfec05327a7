#pragma once
// Folding of routine activity: the entries that any client can cause at will
// and in any number (list requests, connections refused for their client's
// identity, and sign requests refused before a prompt: an unknown key, a
// destination not allowed, a client without a process) are written one by
// one only while they come at a pace a person could cause. A signature's own
// entries (its request, prompt and outcome) are never folded, nor are the
// refused approvals, which have a throttle of their own.
//
// Two layers, each folding into lines that carry how many entries they stand
// for, written when their interval ends. The interval starts at one second
// and doubles, up to kLongestFoldInterval, while entries keep coming, so a
// flood that goes on for minutes costs a handful of lines; once a whole
// interval passes without a routine entry, entries are written one by one
// again.
//
// By process: past kIndividualPerSecond routine entries from one client
// process (pid and executable, not the connection, which a client can renew
// at will) within a second, that process's entries are folded by content.
//
// Together: processes are as cheap as connections, so every routine line
// that the first layer lets through (an entry, or a process's folded line)
// is also paid for from one budget shared by all processes: a burst of
// kTogetherBurstBytes of lines, refilled at kTogetherBytesPerSecond. Once it
// is spent, routine lines from all processes are folded by executable and
// content (the pid left out: the line says how many processes it stands
// for). Folded lines of new content are opened in one interval only up to
// kTogetherFoldedBytes; past that, entries are folded into one line per kind
// and result, which keeps only what all of them share. Folding together ends
// like a process's; when it starts again within kLongestFoldInterval, it
// starts at the interval it had reached, so a flood that pauses now and then
// still costs a handful of lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "activity/activity_entry.h"

namespace vorlind::shell {

inline constexpr std::size_t kIndividualPerSecond = 5;
inline constexpr std::chrono::seconds kFirstFoldInterval{1};
inline constexpr std::chrono::seconds kLongestFoldInterval{64};
inline constexpr std::size_t kTogetherBurstBytes = 32 * 1024;
inline constexpr std::size_t kTogetherBytesPerSecond = 512;
inline constexpr std::size_t kTogetherFoldedBytes = 16 * 1024;
// The client of a line that folds entries of different clients.
inline constexpr char kSeveralClients[] = "several clients";

// True for the entries that are folded under a flood.
bool is_foldable(const ActivityEntry& entry);

// The folding state of every client process seen lately, and of all of them
// together. Thread-safe.
class ActivityFolding {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Admission {
    Write,      // written now
    Fold,       // folded into pending lines
    FirstFold,  // the same, and folding has just begun
  };
  // What becomes of the entry, which comes at `now`. Entries that are not
  // foldable are always written now and change nothing.
  Admission admit(const ActivityEntry& entry, Clock::time_point now);

  // The folded lines whose interval has ended by `now`, oldest fold first;
  // each carries the newest time stamp of the entries it stands for, a
  // count when it stands for more than one, and a number of processes when
  // they came from more than one (its pid is then absent).
  std::vector<ActivityEntry> take_due(Clock::time_point now);
  // Every pending folded line, whatever its interval (the program ends).
  std::vector<ActivityEntry> take_all();

  // When the next folded line falls due; none while nothing is folded.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Process {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> executable;
    auto operator<=>(const Process&) const = default;
  };
  struct Fold {
    ActivityEntry newest;
    std::uint64_t count = 0;
    std::uint64_t order = 0;  // when the fold was opened, among all folds
  };
  struct State {
    // Routine entries written one by one in the second that began at `window_start`.
    Clock::time_point window_start;
    std::size_t in_window = 0;
    // While folding: when the pending lines fall due, and the interval that
    // led there.
    bool folding = false;
    Clock::time_point due;
    Clock::duration interval{};
    // Pending lines by content (the entry's line with its time stamp left out).
    std::map<std::string, Fold> folds;
  };
  // A folded line of the layer of all processes together: the entries'
  // shared content, and the processes they came from.
  struct SharedFold {
    ActivityEntry shared;
    bool clients_differ = false;
    std::uint64_t count = 0;
    std::uint64_t order = 0;
    std::unordered_set<std::uint32_t> pids;
  };
  struct Together {
    // The budget: spent up to `paid_until` (a line of n bytes costs n /
    // kTogetherBytesPerSecond seconds); a line is written one by one while
    // that stays within kTogetherBurstBytes' worth ahead of now.
    Clock::time_point paid_until;
    bool folding = false;
    Clock::time_point due;
    Clock::duration interval{};
    std::optional<Clock::time_point> ended;  // when folding last ended
    // By executable and content (the line with its time stamp and pid left
    // out), and the size of those keys.
    std::map<std::string, SharedFold> folds;
    std::size_t folded_bytes = 0;
    // By kind and result, past kTogetherFoldedBytes.
    std::map<std::pair<std::string, std::string>, SharedFold> rest;
  };
  using Lines = std::vector<std::pair<std::uint64_t, ActivityEntry>>;

  static std::string content_key(const ActivityEntry& entry);
  static void take_folds(State& state, Lines& out);
  // A routine line (an entry, or a process's folded line) at the layer of
  // all processes together: true when it is written now, else folded.
  // `started` tells whether folding together began with it.
  bool admit_together(const ActivityEntry& line, Clock::time_point now, bool& started);
  void fold_together(const ActivityEntry& line);
  void take_together(Lines& out);
  void note_due(Clock::time_point due);

  mutable std::mutex mutex_;
  std::map<Process, State> processes_;
  Together together_;
  std::uint64_t next_order_ = 0;
  // take_due looks through the processes only when a fold may be due or the
  // last look is a second old, so an entry costs the same however many
  // processes wrote lately.
  std::optional<Clock::time_point> next_due_;
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace vorlind::shell
