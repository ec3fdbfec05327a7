#pragma once
// Events on their way to the page. Any thread adds; the main thread takes
// everything waiting at once and hands it to the page in one script
// evaluation, so a burst of events costs one evaluation instead of one each.
//
// What waits is bounded: of the droppable kinds (the page re-reads what they
// announce, e.g. "activity") at most `droppable_limit` events wait. When one
// more comes, the one that goes is the oldest of those of least interest, the
// new one included: a flood of routine events never pushes out one that
// matters more, and among equals the newest stay. Events of every other kind
// are never dropped.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::desktop {

struct EventLimits {
  std::set<std::string, std::less<>> droppable;
  std::size_t droppable_limit = 128;
  // How much a droppable event matters, from its name and payload (JSON
  // text): a higher number is kept longer. Called on the adding thread,
  // outside the outbox's lock. Without it, all matter alike.
  std::function<int(std::string_view event, std::string_view payload)> interest;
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
  struct Waiting {
    WaitingEvent event;
    bool droppable = false;
    int interest = 0;
  };

  EventLimits limits_;
  std::mutex mutex_;
  std::deque<Waiting> waiting_;
  std::size_t droppable_waiting_ = 0;
  bool announced_ = false;
};

}  // namespace vorlind::desktop
