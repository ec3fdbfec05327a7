#pragma once
// Events on their way to the page. Any thread adds; the main thread takes
// everything waiting at once and hands it to the page in one script
// evaluation, so a burst of events costs one evaluation instead of one each.
//
// What waits is bounded: events of the droppable kinds (the page re-reads
// what they announce, e.g. "activity") keep only their newest `droppable_limit`;
// the oldest waiting one goes for each new one beyond. Events of every other
// kind are never dropped.
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vorlind::desktop {

struct EventLimits {
  std::set<std::string, std::less<>> droppable;
  std::size_t droppable_limit = 128;
};

struct WaitingEvent {
  std::string event;
  std::string payload;  // JSON text
};

class EventOutbox {
 public:
  explicit EventOutbox(EventLimits limits = {}) : limits_(std::move(limits)) {}

  // Adds an event. True when nothing was waiting and no taker was told yet:
  // the caller arranges for take() to run.
  bool add(std::string event, std::string payload);

  // Every waiting event, oldest first; the next add() answers true again.
  std::vector<WaitingEvent> take();

 private:
  EventLimits limits_;
  std::mutex mutex_;
  std::deque<WaitingEvent> waiting_;
  std::size_t droppable_waiting_ = 0;
  bool announced_ = false;
};

}  // namespace vorlind::desktop
