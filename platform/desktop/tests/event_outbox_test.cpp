/*
 * Tests an outbox that holds events until take() hands over everything waiting, in the order
 * added. add() returns true only when nothing was waiting, so the caller knows to schedule one
 * taker. Events whose names EventLimits lists as droppable ("activity" here) are capped at kLimit.
 * When a new one exceeds the cap, the oldest of the lowest rank goes first. The rank comes from an
 * optional function of name and payload, and other kinds are never dropped. The cases cover
 * ordering, a flood, ranked eviction and adders on several threads racing a taker.
 */
#include "platform/desktop/event_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace vorlind::desktop {
namespace {

// The cap on droppable events waiting at once. The flood and ranked expectations are computed from
// it.
constexpr std::size_t kLimit = 8;

// No ranking function is given, so every activity event ranks equal and the newest kLimit survive.
EventOutbox activity_outbox() { return EventOutbox(EventLimits{{"activity"}, kLimit}); }

std::vector<std::string> names(const std::vector<WaitingEvent>& events) {
  std::vector<std::string> out;
  // Joining name and payload lets a whole take() be compared with one EXPECT_EQ.
  for (const auto& e : events) out.push_back(e.event + " " + e.payload);
  return out;
}

TEST(EventOutbox, EverythingWaitingIsTakenAtOnceInOrder) {
  EventOutbox outbox = activity_outbox();
  // Only the first event asks for a taker; the rest join it.
  EXPECT_TRUE(outbox.add("agent-status", "1"));
  // False because an event is already waiting, so a taker has already been asked for.
  EXPECT_FALSE(outbox.add("activity", "2"));
  EXPECT_FALSE(outbox.add("pin-prompt", "3"));
  EXPECT_FALSE(outbox.add("activity", "4"));
  EXPECT_EQ(names(outbox.take()),
            (std::vector<std::string>{"agent-status 1", "activity 2", "pin-prompt 3", "activity 4"}));
  EXPECT_TRUE(outbox.take().empty());
  // take() emptied the outbox, so the next add asks for a taker again.
  EXPECT_TRUE(outbox.add("activity", "5"));
}

TEST(EventOutbox, AFloodKeepsTheNewestDroppableEventsAndEveryOther) {
  EventOutbox outbox = activity_outbox();
  const int kAdded = 100;
  std::vector<std::string> expected;  // in the order added, without the dropped
  for (int i = 0; i < kAdded; ++i) {
    outbox.add("activity", std::to_string(i));
    // With 100 added and kLimit 8, only payloads 92 to 99 survive, which is exactly i >= 92.
    if (i >= kAdded - static_cast<int>(kLimit)) expected.push_back("activity " + std::to_string(i));
    // Every tenth i adds one of each never-dropped kind, which must come out in place among the
    // surviving activity events.
    if (i % 10 == 0) {
      for (const char* kind : {"pin-prompt", "pin-dismiss", "agent-status", "audit-error"}) {
        outbox.add(kind, std::to_string(i));
        expected.push_back(std::string(kind) + " " + std::to_string(i));
      }
    }
  }
  EXPECT_EQ(names(outbox.take()), expected);
}

// Payloads "1:…" matter more than "0:…".
EventOutbox ranked_outbox() {
  // Rank 1 beats rank 0, so "1:" events are evicted only after every "0:" one is gone.
  return EventOutbox(EventLimits{{"activity"}, kLimit, [](std::string_view, std::string_view payload) {
                                   return payload.starts_with("1:") ? 1 : 0;
                                 }});
}

TEST(EventOutbox, WhatGoesFirstIsTheOldestOfLeastInterest) {
  struct Case {
    const char* what;
    std::vector<std::string> added;  // activity payloads, in order
    std::vector<std::string> kept;
  };
  auto many = [](const std::string& prefix, int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Case cases[] = {
      {"one that matters outlives a flood of routine ones after it",
       join({{"1:sign"}, many("0:", 0, 100)}), join({{"1:sign"}, many("0:", 100 - kLimit + 1, kLimit - 1)})},
      {"and a flood before it", join({many("0:", 0, 100), {"1:sign"}}),
       join({many("0:", 100 - kLimit + 1, kLimit - 1), {"1:sign"}})},
      {"among equals the newest stay", join({many("1:", 0, 3), many("1:", 3, 20)}), many("1:", 23 - kLimit, kLimit)},
      {"a routine one finds every place taken by more interesting ones", join({many("1:", 0, kLimit), {"0:late"}}),
       many("1:", 0, kLimit)},
      {"two that matter in a flood", join({{"1:a"}, many("0:", 0, 50), {"1:b"}, many("0:", 50, 50)}),
       join({{"1:a"}, {"1:b"}, many("0:", 100 - kLimit + 2, kLimit - 2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventOutbox outbox = ranked_outbox();
    for (const auto& payload : c.added) {
      outbox.add("activity", payload);
      // The same payloads on a kind that is never dropped show that ranking only affects droppable
      // events.
      outbox.add("pin-prompt", payload);  // never dropped, whatever the payload
    }
    std::vector<std::string> activity, prompts;
    for (const auto& e : outbox.take()) (e.event == "activity" ? activity : prompts).push_back(e.payload);
    EXPECT_EQ(activity, c.kept);
    EXPECT_EQ(prompts, c.added);
  }
}

TEST(EventOutbox, ThreadsAddingWhileTheMainThreadTakesLoseNoKeptEvent) {
  EventOutbox outbox = activity_outbox();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        outbox.add("activity", "x");
        outbox.add("pin-prompt", std::to_string(t) + ":" + std::to_string(i));
      }
      --running;
    });
  }
  std::map<int, int> next;  // per thread, the next prompt expected
  std::size_t prompts = 0;
  auto check = [&](const std::vector<WaitingEvent>& taken) {
    std::size_t activity = 0;
    for (const auto& e : taken) {
      if (e.event == "activity") {
        ++activity;
        continue;
      }
      auto colon = e.payload.find(':');
      int thread = std::stoi(e.payload.substr(0, colon));
      // Each thread's prompts must come out in that thread's own order, across every take().
      EXPECT_EQ(std::stoi(e.payload.substr(colon + 1)), next[thread]++) << "thread " << thread;
      ++prompts;
    }
    // No single take may hold more activity events than the cap.
    EXPECT_LE(activity, kLimit);
  };
  while (running > 0) check(outbox.take());
  for (auto& adder : adders) adder.join();
  // A last take after the joins collects whatever was added after the loop's final take.
  check(outbox.take());
  EXPECT_EQ(prompts, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vorlind::desktop
