#include "platform/desktop/event_outbox.h"

#include <algorithm>
#include <utility>

namespace vorlind::desktop {

bool EventOutbox::add(std::string event, std::string payload) {
  std::lock_guard lock(mutex_);
  if (limits_.droppable.contains(event)) {
    if (limits_.droppable_limit == 0) return false;
    if (droppable_waiting_ == limits_.droppable_limit) {
      auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const WaitingEvent& e) { return limits_.droppable.contains(e.event); });
      waiting_.erase(oldest);
    } else {
      ++droppable_waiting_;
    }
  }
  waiting_.push_back({std::move(event), std::move(payload)});
  return !std::exchange(announced_, true);
}

std::vector<WaitingEvent> EventOutbox::take() {
  std::lock_guard lock(mutex_);
  std::vector<WaitingEvent> taken(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  droppable_waiting_ = 0;
  announced_ = false;
  return taken;
}

}  // namespace vorlind::desktop
