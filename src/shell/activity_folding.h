#pragma once
// Folding of routine activity: the entries that any client can cause at will
// and in any number (list requests, connections refused for their client's
// identity, and sign requests refused before a prompt: an unknown key, a
// destination not allowed, a client without a process) are written one by
// one only while they come at a pace a person could cause. Past kIndividualPerSecond of them from one client process
// within a second, that process's routine entries are folded: each fold is
// one line carrying how many entries of the same content it stands for,
// written when its interval ends. The interval starts at one second and
// doubles, up to kLongestFoldInterval, while the process keeps flooding, so
// a flood that goes on for minutes costs a handful of lines; once a whole
// interval passes without a routine entry from the process, its entries are
// written one by one again.
//
// Folding goes by client process (pid and executable), not by connection,
// which a client can renew at will. A signature's own entries (its request,
// prompt and outcome) are never folded, nor are the refused approvals, which
// have a throttle of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_entry.h"

namespace vorlind::shell {

inline constexpr std::size_t kIndividualPerSecond = 5;
inline constexpr std::chrono::seconds kFirstFoldInterval{1};
inline constexpr std::chrono::seconds kLongestFoldInterval{64};

// True for the entries that are folded under a flood.
bool is_foldable(const ActivityEntry& entry);

// The folding state of every client process seen lately. Thread-safe.
class ActivityFolding {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Admission {
    Write,      // written now
    Fold,       // folded into its process's pending lines
    FirstFold,  // the same, and its process has just begun to fold
  };
  // What becomes of the entry, which comes at `now`. Entries that are not
  // foldable are always written now and change nothing.
  Admission admit(const ActivityEntry& entry, Clock::time_point now);

  // The folded lines whose interval has ended by `now`, oldest fold first;
  // each carries the newest time stamp of the entries it stands for, and a
  // count when it stands for more than one.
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

  static std::string content_key(const ActivityEntry& entry);
  static void take_folds(State& state, std::vector<std::pair<std::uint64_t, ActivityEntry>>& out);

  mutable std::mutex mutex_;
  std::map<Process, State> processes_;
  std::uint64_t next_order_ = 0;
  // take_due looks through the processes only when a fold may be due or the
  // last look is a second old, so an entry costs the same however many
  // processes wrote lately.
  std::optional<Clock::time_point> next_due_;
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace vorlind::shell
