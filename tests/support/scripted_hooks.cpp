/*
 * Thread-safe test doubles. ScriptedHooks answers approval prompts from a script and records
 * prompts and activity events in bounded deques. RecordingStatusSink records every published
 * status. One mutex and one condition variable per object guard all state, and every change
 * notifies, so the wait_for_* calls wake on new counts. Listeners are copied under the lock and
 * called outside it, so a listener may call back into the same object without deadlocking.
 */
#include "tests/support/scripted_hooks.h"

#include <thread>

namespace vorlind::testing {

ScriptedHooks::ScriptedHooks(Answer answer, std::string pin) : answer_(answer), pin_(std::move(pin)) {}

// Answer and PIN are read when a prompt finishes, not when it starts, so changing them during
// hold() affects prompts already waiting.
void ScriptedHooks::set_answer(Answer answer, std::string pin) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
  pin_ = std::move(pin);
}

void ScriptedHooks::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void ScriptedHooks::hold(bool ends_when_client_leaves) {
  std::lock_guard lock(mutex_);
  held_ = true;
  hold_ends_when_client_leaves_ = ends_when_client_leaves;
}

// Waiters recheck held_ under the mutex, so clearing it inside the lock before notifying avoids a
// lost wakeup.
void ScriptedHooks::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void ScriptedHooks::set_event_listener(std::function<void(const ActivityEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

ApprovalOutcome ScriptedHooks::request_approval(const KeyMeta& key, const ClientIdentity& client,
                                                const SignDataInfo& request, std::stop_token client_gone) {
  // Wakes a held prompt when the client leaves. Made before the lock is taken
  // (it runs at once when the client has already gone) and destroyed after
  // it is released (its destructor waits for a running callback).
  std::stop_callback wake(client_gone, [this] {
    { std::lock_guard lock(mutex_); }
    // Taking and dropping the mutex first means the waiter is either before its predicate check or
    // already blocked, so this notification cannot be missed.
    changed_.notify_all();
  });
  std::chrono::milliseconds delay;
  std::size_t index;
  {
    std::unique_lock lock(mutex_);
    // The prompt's number among all prompts ever started; used later to find its record even after
    // older ones are trimmed.
    index = static_cast<std::size_t>(started_);
    prompts_.push_back(Prompt{key.id, key.name, client, request, std::chrono::steady_clock::now(), {}});
    if (prompts_.size() > kKeptHistory) prompts_.pop_front();
    ++started_;
    // Wakes wait_for_prompts_started before this prompt possibly blocks on a hold.
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return !held_ || (hold_ends_when_client_leaves_ && client_gone.stop_requested());
    });
    // Other prompts may have pushed this one out of the deque during the wait, hence the lookup by
    // number instead of a kept reference.
    if (Prompt* prompt = kept_prompt(index)) prompt->client_gone = client_gone.stop_requested();
    delay = delay_;
  }
  // Sleeps outside the lock so other prompts and test queries proceed during the delay.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  if (Prompt* prompt = kept_prompt(index)) prompt->finished_at = std::chrono::steady_clock::now();
  // Counted before the answer is built, so wait_for_prompts_finished can return just before the
  // outcome reaches the agent.
  ++finished_;
  changed_.notify_all();
  switch (answer_) {
    case Answer::ApproveWithPin:
      return ApprovalOutcome::approved(SecretBuffer(std::string_view(pin_)));
    case Answer::Approve:
      return ApprovalOutcome::approved();
    case Answer::Deny:
      break;
  }
  return ApprovalOutcome::denied();
}

// events_recorded_ counts every event, including ones later trimmed, so wait_for_events still
// works past kKeptHistory.
void ScriptedHooks::record_activity(ActivityEvent event) {
  std::function<void(const ActivityEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (events_.size() > kKeptHistory) events_.pop_front();
    ++events_recorded_;
    listener = listener_;
  }
  // The listener runs without the lock; notification follows it, so a waiter that wakes also sees
  // the listener's effects.
  if (listener) listener(event);
  changed_.notify_all();
}

std::vector<ActivityEvent> ScriptedHooks::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::vector<std::string> ScriptedHooks::results() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> words;
  // Only the kept events are included, not all recorded ones.
  for (const auto& event : events_) words.push_back(event.result);
  return words;
}

std::vector<ScriptedHooks::Prompt> ScriptedHooks::prompts() const {
  std::lock_guard lock(mutex_);
  return {prompts_.begin(), prompts_.end()};
}

// Must be called with mutex_ held. Example: started_ 1005 with 1000 kept gives first_kept 5; index
// 3 returns null and index 7 returns prompts_[2].
ScriptedHooks::Prompt* ScriptedHooks::kept_prompt(std::size_t index) {
  const std::size_t first_kept = static_cast<std::size_t>(started_) - prompts_.size();
  return index >= first_kept ? &prompts_[index - first_kept] : nullptr;
}

int ScriptedHooks::prompts_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int ScriptedHooks::prompts_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ScriptedHooks::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_recorded_ >= count; });
}

bool ScriptedHooks::wait_for_prompts_started(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
}

bool ScriptedHooks::wait_for_prompts_finished(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

// Statuses are never trimmed, unlike the hooks' history; the listener is called outside the lock.
void RecordingStatusSink::publish_status(AgentStatus status) {
  std::function<void(const AgentStatus&)> listener;
  {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    listener = listener_;
  }
  if (listener) listener(status);
  changed_.notify_all();
}

void RecordingStatusSink::set_listener(std::function<void(const AgentStatus&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<AgentStatus> RecordingStatusSink::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

bool RecordingStatusSink::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
}

}  // namespace vorlind::testing
