#include "shell/activity_folding.h"

#include <algorithm>

#include "agent/agent_records.h"

namespace vorlind::shell {

bool is_foldable(const ActivityEntry& entry) {
  if (entry.kind != "sign") return true;
  return entry.result == activity_result::kUnknownKey || entry.result == activity_result::kUnverifiedDestination ||
         entry.result == activity_result::kUnidentifiedClient;
}

std::string ActivityFolding::content_key(const ActivityEntry& entry) {
  ActivityEntry content = entry;
  content.ts = {};
  content.count.reset();
  return serialize_activity_entry(content);
}

ActivityFolding::Admission ActivityFolding::admit(const ActivityEntry& entry, Clock::time_point now) {
  if (!is_foldable(entry)) return Admission::Write;
  std::lock_guard lock(mutex_);
  auto [at, made] = processes_.try_emplace(Process{entry.client_pid, entry.client_executable});
  State& state = at->second;
  bool first = false;
  if (!state.folding) {
    if (made || now < state.window_start || now - state.window_start >= std::chrono::seconds(1)) {
      state.window_start = now;
      state.in_window = 0;
    }
    if (state.in_window < kIndividualPerSecond) {
      ++state.in_window;
      return Admission::Write;
    }
    first = true;
    state.folding = true;
    state.interval = kFirstFoldInterval;
    state.due = now + state.interval;
    if (!next_due_ || state.due < *next_due_) next_due_ = state.due;
  }
  Fold& fold = state.folds[content_key(entry)];
  if (fold.count == 0) fold.order = next_order_++;
  fold.newest = entry;
  ++fold.count;
  return first ? Admission::FirstFold : Admission::Fold;
}

void ActivityFolding::take_folds(State& state, std::vector<std::pair<std::uint64_t, ActivityEntry>>& out) {
  for (auto& [key, fold] : state.folds) {
    ActivityEntry line = std::move(fold.newest);
    if (fold.count > 1) line.count = fold.count;
    out.emplace_back(fold.order, std::move(line));
  }
  state.folds.clear();
}

namespace {

std::vector<ActivityEntry> in_fold_order(std::vector<std::pair<std::uint64_t, ActivityEntry>> lines) {
  std::ranges::sort(lines, {}, &std::pair<std::uint64_t, ActivityEntry>::first);
  std::vector<ActivityEntry> entries;
  entries.reserve(lines.size());
  for (auto& line : lines) entries.push_back(std::move(line.second));
  return entries;
}

}  // namespace

std::vector<ActivityEntry> ActivityFolding::take_due(Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, ActivityEntry>> lines;
  std::lock_guard lock(mutex_);
  const bool due = next_due_ && now >= *next_due_;
  const bool stale = !last_sweep_ || now < *last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1);
  if (!due && !stale) return {};
  last_sweep_ = now;
  next_due_.reset();
  for (auto it = processes_.begin(); it != processes_.end();) {
    State& state = it->second;
    if (state.folding && now >= state.due) {
      if (state.folds.empty()) {
        // A whole interval without a routine entry: the flood is over.
        state.folding = false;
        state.window_start = now;
        state.in_window = 0;
      } else {
        take_folds(state, lines);
        state.interval = std::min<Clock::duration>(state.interval * 2, kLongestFoldInterval);
        state.due = now + state.interval;
      }
    }
    if (state.folding && (!next_due_ || state.due < *next_due_)) next_due_ = state.due;
    // A process that wrote nothing lately needs no state.
    const bool quiet = !state.folding && (now < state.window_start || now - state.window_start >= std::chrono::seconds(1));
    it = quiet ? processes_.erase(it) : std::next(it);
  }
  return in_fold_order(std::move(lines));
}

std::vector<ActivityEntry> ActivityFolding::take_all() {
  std::vector<std::pair<std::uint64_t, ActivityEntry>> lines;
  std::lock_guard lock(mutex_);
  for (auto& [process, state] : processes_) take_folds(state, lines);
  processes_.clear();
  next_due_.reset();
  return in_fold_order(std::move(lines));
}

std::optional<ActivityFolding::Clock::time_point> ActivityFolding::next_due() const {
  std::lock_guard lock(mutex_);
  return next_due_;
}

}  // namespace vorlind::shell
