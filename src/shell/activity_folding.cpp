#include "shell/activity_folding.h"

#include <algorithm>

#include "agent/agent_records.h"

namespace vorlind::shell {

bool is_foldable(const ActivityEntry& entry) {
  if (entry.kind != "sign") return true;
  return entry.result == activity_result::kUnknownKey || entry.result == activity_result::kUnverifiedDestination ||
         entry.result == activity_result::kUnidentifiedClient;
}

namespace {

// About the size of the entry's line (the members' texts and the JSON around
// them; escapes left out): what the budget of all processes counts.
std::size_t line_bytes(const ActivityEntry& entry) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return 160 + entry.kind.size() + entry.client.size() + entry.result.size() + size(entry.key_id) +
         size(entry.key_name) + size(entry.client_path) + size(entry.client_executable);
}

// How long the budget of all processes takes to pay for `bytes`.
std::chrono::steady_clock::duration cost_of(std::size_t bytes) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(1'000'000'000) * bytes / kTogetherBytesPerSecond);
}

}  // namespace

std::string ActivityFolding::content_key(const ActivityEntry& entry) {
  ActivityEntry content = entry;
  content.ts = {};
  content.count.reset();
  content.processes.reset();
  return serialize_activity_entry(content);
}

void ActivityFolding::note_due(Clock::time_point due) {
  if (!next_due_ || due < *next_due_) next_due_ = due;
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
      // Written on its own as far as its process goes; all processes
      // together may still fold it.
      bool started = false;
      if (admit_together(entry, now, started)) return Admission::Write;
      return started ? Admission::FirstFold : Admission::Fold;
    }
    first = true;
    state.folding = true;
    state.interval = kFirstFoldInterval;
    state.due = now + state.interval;
    note_due(state.due);
  }
  Fold& fold = state.folds[content_key(entry)];
  if (fold.count == 0) fold.order = next_order_++;
  fold.newest = entry;
  ++fold.count;
  return first ? Admission::FirstFold : Admission::Fold;
}

bool ActivityFolding::admit_together(const ActivityEntry& line, Clock::time_point now, bool& started) {
  Together& t = together_;
  if (!t.folding) {
    const Clock::time_point from = std::max(t.paid_until, now);
    const Clock::time_point paid = from + cost_of(line_bytes(line));
    if (paid - now <= cost_of(kTogetherBurstBytes)) {
      t.paid_until = paid;
      return true;
    }
    // Spent: from here on, routine lines of all processes are folded. A
    // flood that paused for less than the longest interval takes up where
    // it left off.
    started = true;
    t.folding = true;
    const bool lately = t.ended && now >= *t.ended && now - *t.ended < kLongestFoldInterval;
    if (!lately) t.interval = kFirstFoldInterval;
    t.due = now + t.interval;
    note_due(t.due);
  }
  fold_together(line);
  return false;
}

void ActivityFolding::fold_together(const ActivityEntry& line) {
  Together& t = together_;
  ActivityEntry content = line;
  content.client_pid.reset();
  std::string key = content_key(content);
  auto it = t.folds.find(key);
  SharedFold* fold = nullptr;
  if (it != t.folds.end()) {
    fold = &it->second;
  } else if (t.folded_bytes + key.size() <= kTogetherFoldedBytes) {
    t.folded_bytes += key.size();
    fold = &t.folds[std::move(key)];
  } else {
    // Past the room for lines of their own: one line per kind and result,
    // keeping only what every entry in it shares.
    fold = &t.rest[{line.kind, line.result}];
    if (fold->count != 0) {
      ActivityEntry& shared = fold->shared;
      if (shared.key_id != line.key_id) shared.key_id.reset();
      if (shared.key_name != line.key_name) shared.key_name.reset();
      if (shared.client_path != line.client_path) shared.client_path.reset();
      if (shared.client_executable != line.client_executable) shared.client_executable.reset();
      if (shared.client != line.client) fold->clients_differ = true;
    }
  }
  if (fold->count == 0) {
    fold->order = next_order_++;
    fold->shared = line;
    fold->shared.count.reset();
    fold->shared.processes.reset();
  }
  fold->shared.ts = line.ts;
  fold->count += line.count.value_or(1);
  if (line.client_pid) fold->pids.insert(*line.client_pid);
}

void ActivityFolding::take_folds(State& state, Lines& out) {
  for (auto& [key, fold] : state.folds) {
    ActivityEntry line = std::move(fold.newest);
    if (fold.count > 1) line.count = fold.count;
    out.emplace_back(fold.order, std::move(line));
  }
  state.folds.clear();
}

void ActivityFolding::take_together(Lines& out) {
  Together& t = together_;
  auto take = [&](SharedFold& fold) {
    ActivityEntry line = std::move(fold.shared);
    if (fold.clients_differ) line.client = kSeveralClients;
    if (fold.count > 1) line.count = fold.count;
    if (fold.pids.size() > 1) {
      line.client_pid.reset();
      line.processes = fold.pids.size();
    } else if (fold.pids.size() == 1) {
      line.client_pid = *fold.pids.begin();
    }
    out.emplace_back(fold.order, std::move(line));
  };
  for (auto& [key, fold] : t.folds) take(fold);
  for (auto& [key, fold] : t.rest) take(fold);
  t.folds.clear();
  t.rest.clear();
  t.folded_bytes = 0;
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
  Lines lines;
  std::lock_guard lock(mutex_);
  const bool due = next_due_ && now >= *next_due_;
  const bool stale = !last_sweep_ || now < *last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1);
  if (!due && !stale) return {};
  last_sweep_ = now;
  next_due_.reset();
  Lines of_processes;
  for (auto it = processes_.begin(); it != processes_.end();) {
    State& state = it->second;
    if (state.folding && now >= state.due) {
      if (state.folds.empty()) {
        // A whole interval without a routine entry: the flood is over.
        state.folding = false;
        state.window_start = now;
        state.in_window = 0;
      } else {
        take_folds(state, of_processes);
        state.interval = std::min<Clock::duration>(state.interval * 2, kLongestFoldInterval);
        state.due = now + state.interval;
      }
    }
    if (state.folding) note_due(state.due);
    // A process that wrote nothing lately needs no state.
    const bool quiet = !state.folding && (now < state.window_start || now - state.window_start >= std::chrono::seconds(1));
    it = quiet ? processes_.erase(it) : std::next(it);
  }
  // A process's folded line is one more routine line for the budget of all
  // processes together.
  std::ranges::sort(of_processes, {}, &std::pair<std::uint64_t, ActivityEntry>::first);
  for (auto& [order, line] : of_processes) {
    bool started = false;
    if (admit_together(line, now, started)) lines.emplace_back(order, std::move(line));
  }
  Together& t = together_;
  if (t.folding && now >= t.due) {
    if (t.folds.empty() && t.rest.empty()) {
      t.folding = false;
      t.ended = now;
    } else {
      take_together(lines);
      t.interval = std::min<Clock::duration>(t.interval * 2, kLongestFoldInterval);
      t.due = now + t.interval;
    }
  }
  if (t.folding) note_due(t.due);
  return in_fold_order(std::move(lines));
}

std::vector<ActivityEntry> ActivityFolding::take_all() {
  Lines of_processes;
  std::lock_guard lock(mutex_);
  for (auto& [process, state] : processes_) take_folds(state, of_processes);
  processes_.clear();
  // Processes' lines join those of all processes together while those are
  // folded, so an end in the middle of a flood writes a handful of lines.
  Lines lines;
  for (auto& [order, line] : of_processes) {
    if (together_.folding) {
      fold_together(line);
    } else {
      lines.emplace_back(order, std::move(line));
    }
  }
  take_together(lines);
  together_.folding = false;
  next_due_.reset();
  return in_fold_order(std::move(lines));
}

std::optional<ActivityFolding::Clock::time_point> ActivityFolding::next_due() const {
  std::lock_guard lock(mutex_);
  return next_due_;
}

}  // namespace vorlind::shell
