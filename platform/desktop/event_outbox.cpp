/*
 * Keeps every waiting event under one mutex. add() appends an event; when droppable events are at
 * their limit, it first removes the least interesting one or refuses the new one. take() empties
 * the queue in one step and resets the droppable count and the announced flag together.
 */
#include "platform/desktop/event_outbox.h"

#include <utility>

namespace vorlind::desktop {

bool EventOutbox::add(std::string event, std::string payload) {
  const bool droppable = limits_.droppable.contains(event);
  // Interest is computed before the lock, so the callback never runs under the mutex.
  // Non-droppable events keep 0, which nothing compares.
  const int interest = droppable && limits_.interest ? limits_.interest(event, payload) : 0;
  std::lock_guard lock(mutex_);
  if (droppable) {
    if (limits_.droppable_limit == 0) return false;
    if (droppable_waiting_ == limits_.droppable_limit) {
      // The oldest of the least interest goes: a waiting one, or the new one
      // when every waiting one matters more.
      auto least = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->droppable && (least == waiting_.end() || it->interest < least->interest)) least = it;
      }
      // With strict less-than, a tie evicts a waiting event. The scan keeps the first, oldest,
      // minimum. With waiting interests 2, 1, 1 and a new 1, the first 1 goes.
      if (interest < least->interest) return false;
      waiting_.erase(least);
    } else {
      ++droppable_waiting_;
    }
  }
  waiting_.push_back({{std::move(event), std::move(payload)}, droppable, interest});
  // The exchange returns the old flag, so add() answers true only once between takes.
  return !std::exchange(announced_, true);
}

std::vector<WaitingEvent> EventOutbox::take() {
  std::lock_guard lock(mutex_);
  std::vector<WaitingEvent> taken;
  taken.reserve(waiting_.size());
  for (Waiting& waiting : waiting_) taken.push_back(std::move(waiting.event));
  waiting_.clear();
  droppable_waiting_ = 0;
  announced_ = false;
  return taken;
}

}  // namespace vorlind::desktop
