// The approval gate: one prompt at a time, a cooldown per key, permits that
// cannot be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "agent/approval_gate.h"

namespace vorlind {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate whose clock only moves when the test says so.
class ManualClockGate : public ::testing::Test {
 protected:
  // Moves the fake clock by d, which may be negative to mimic a clock that steps back; the gate
  // reads now_ through the lambda below, so each later gate call sees the moved time.
  void advance(Clock::duration d) { now_ = now_.load() + d; }
  void set(Clock::time_point t) { now_ = t; }

  // Starts 1000 hours after the clock's epoch, so that steps back such as the -10s in the tests
  // never reach a time before the epoch.
  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
  // The gate gets its time from this callable, so in these tests time passes only through advance;
  // now_ is declared first and so is initialised before the gate that reads it.
  ApprovalGate gate_{[this] { return now_.load(); }};
};

// Reduces a result to its refusal, or nullopt when a permit was granted, so that a test can
// compare the outcome with a single ApprovalRefusal in EXPECT_EQ.
std::optional<ApprovalRefusal> refusal_of(const Result<ApprovalPermit, ApprovalRefusal>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// These words are the strings that the session records as activity results when the gate refuses a
// request.
TEST(ApprovalRefusalWord, IsTheActivityResult) {
  EXPECT_EQ(approval_refusal_word(ApprovalRefusal::UnidentifiedClient), "unidentified-client");
  EXPECT_EQ(approval_refusal_word(ApprovalRefusal::Busy), "approval-busy");
  EXPECT_EQ(approval_refusal_word(ApprovalRefusal::Cooldown), "approval-cooldown");
}

// A refused pid 0 takes nothing from the gate: it is still idle afterwards, so the next request
// with pid 1 gets its permit.
TEST_F(ManualClockGate, PidZeroIsRefusedAndLeavesTheGateIdle) {
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("A", 0)), ApprovalRefusal::UnidentifiedClient);
  EXPECT_FALSE(gate_.busy());
  auto permit = gate_.try_begin_approval("A", 1);
  ASSERT_TRUE(permit);
  // Even while busy, pid 0 is refused as unidentified.
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("B", 0)), ApprovalRefusal::UnidentifiedClient);
}

// While one permit is out, requests for the same key and for a different key are both refused as
// Busy; the gate frees up only once that permit is finished.
TEST_F(ManualClockGate, OnePromptAtATimeForAnyKey) {
  auto first = gate_.try_begin_approval("A", 10);
  ASSERT_TRUE(first);
  EXPECT_TRUE(gate_.busy());
  EXPECT_EQ(first->key_id(), "A");
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("A", 10)), ApprovalRefusal::Busy);
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("B", 11)), ApprovalRefusal::Busy);
  // finish_approval takes the permit as an rvalue, so it is moved out of the Result; the gate is
  // busy until this call.
  finish_approval(std::move(first).value());
  EXPECT_FALSE(gate_.busy());
  auto other = gate_.try_begin_approval("B", 11);
  EXPECT_TRUE(other);
}

// Worked trace with the 750 ms cooldown: the prompt ends at t+5s, a request at t+5.749s is
// refused, and one at t+5.750s is allowed, so the cooldown counts from the finish and not from
// when the prompt began.
TEST_F(ManualClockGate, CooldownRunsFromTheEndOfThePrompt) {
  auto permit = gate_.try_begin_approval("A", 10);
  ASSERT_TRUE(permit);
  advance(5s);  // a long prompt: the cooldown must not start at its beginning
  finish_approval(std::move(permit).value());

  advance(749ms);
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("A", 10)), ApprovalRefusal::Cooldown);
  EXPECT_FALSE(gate_.busy());
  {
    // Only A is in cooldown, so B gets a permit; b is destroyed at the closing brace, and that
    // finishes it and starts B's cooldown.
    auto b = gate_.try_begin_approval("B", 10);  // another key is not held back
    EXPECT_TRUE(b);
  }
  // B finished just now; A's entry ages independently.
  advance(1ms);
  auto again = gate_.try_begin_approval("A", 10);
  EXPECT_TRUE(again) << "750 ms after the end the key may prompt again";
  if (again) finish_approval(std::move(again).value());
  // B finished 1 ms ago, when b left its scope, so B is still inside its own 750 ms.
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("B", 10)), ApprovalRefusal::Cooldown);
}

// cooldown_left is kCooldown minus the time since the key's last finish, clamped at zero: right
// after the finish it is the full 750 ms, and 300 ms later it is 450 ms.
TEST_F(ManualClockGate, CooldownLeftIsWhatRemainsOfTheKeysCooldown) {
  EXPECT_EQ(gate_.cooldown_left("A"), Clock::duration::zero());  // never prompted
  finish_approval(gate_.try_begin_approval("A", 1).value());
  EXPECT_EQ(gate_.cooldown_left("A"), ApprovalGate::kCooldown);
  advance(300ms);
  EXPECT_EQ(gate_.cooldown_left("A"), 450ms);
  EXPECT_EQ(gate_.cooldown_left("B"), Clock::duration::zero());
  // The clock now reads 9.7 s before the finish; a negative elapsed time counts as zero, so the
  // full cooldown is left.
  advance(-10s);  // a clock that stepped back: no time has passed
  EXPECT_EQ(gate_.cooldown_left("A"), ApprovalGate::kCooldown);
  // The net time since the finish is now 300 ms - 10 s + 10.75 s = 1050 ms, which is past the 750
  // ms, so nothing is left.
  advance(10s + 750ms);
  EXPECT_EQ(gate_.cooldown_left("A"), Clock::duration::zero());
}

TEST_F(ManualClockGate, KeyIdsCompareAsExactBytes) {
  finish_approval(gate_.try_begin_approval("key-a", 1).value());
  // "KEY-A" is a different key from "key-a". The temporary permit dies at the end of the
  // statement, which frees the gate for the next call.
  EXPECT_TRUE(gate_.try_begin_approval("KEY-A", 1));
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("key-a", 1)), ApprovalRefusal::Cooldown);
  // The trailing NUL makes a six-byte key that is distinct from "key-a", so it is not in cooldown.
  EXPECT_TRUE(gate_.try_begin_approval(std::string_view("key-a\0", 6), 1));
}

// Stepping the clock back after a finish keeps the key in cooldown and does not release it early.
TEST_F(ManualClockGate, ClockSteppingBackCountsAsNoTimePassed) {
  finish_approval(gate_.try_begin_approval("A", 1).value());
  advance(-10s);
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("A", 1)), ApprovalRefusal::Cooldown);
}

// Moving a permit moves what it holds: the moved-from permit reports not held, and destroying the
// last holder at the closing brace frees the gate and starts the key's cooldown, as
// finish_approval does.
TEST_F(ManualClockGate, DroppedPermitFreesTheGateAndStartsTheCooldown) {
  {
    auto permit = gate_.try_begin_approval("A", 3);
    ASSERT_TRUE(permit);
    ApprovalPermit moved = std::move(permit).value();
    ApprovalPermit moved_again = std::move(moved);
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(moved_again.held());
    EXPECT_TRUE(gate_.busy());
  }
  EXPECT_FALSE(gate_.busy());
  EXPECT_EQ(refusal_of(gate_.try_begin_approval("A", 3)), ApprovalRefusal::Cooldown);
}

// Assigning over a held permit finishes the permit it held, here freeing gate_; a then holds B's
// permit on the other gate, and that permit stays open until it is finished.
TEST_F(ManualClockGate, MoveAssignmentFinishesTheOverwrittenPermit) {
  ApprovalGate other([this] { return now_.load(); });
  ApprovalPermit a = gate_.try_begin_approval("A", 3).value();
  ApprovalPermit b = other.try_begin_approval("B", 3).value();
  a = std::move(b);
  EXPECT_FALSE(gate_.busy());
  EXPECT_TRUE(other.busy());
  EXPECT_EQ(a.key_id(), "B");
  finish_approval(std::move(a));
  EXPECT_FALSE(other.busy());
}

// Eight threads released together ask for eight different keys, so cooldown cannot refuse any of
// them and only the busy flag decides: exactly one is granted and the other seven get Busy.
TEST(ApprovalGateRace, ExactlyOneOfManySimultaneousRequestsWins) {
  constexpr int kThreads = 8;
  // Each of the 100 rounds uses a fresh gate, so no cooldown or held permit carries over into the
  // next round.
  for (int round = 0; round < 100; ++round) {
    ApprovalGate gate;
    // The barrier holds every thread until all eight have arrived, so their calls overlap as
    // closely as possible.
    std::barrier start(kThreads);
    std::atomic<int> granted{0}, busy{0};
    // Each thread writes only its own slot, so the vector needs no lock; it is joined before the
    // main thread reads it.
    std::vector<std::optional<ApprovalPermit>> permits(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Different keys: only the busy flag can serialise them.
        auto r = gate.try_begin_approval("key-" + std::to_string(t), 100 + t);
        if (r) {
          ++granted;
          permits[t].emplace(std::move(r).value());
        } else if (r.error() == ApprovalRefusal::Busy) {
          ++busy;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(granted.load(), 1) << "round " << round;
    ASSERT_EQ(busy.load(), kThreads - 1) << "round " << round;
    EXPECT_TRUE(gate.busy());
    // Destroying the one stored permit finishes it, and that makes the gate idle again.
    permits.clear();
    EXPECT_FALSE(gate.busy());
  }
}

// process_approval_gate returns the same instance each time, and the free try_begin_approval takes
// its permit from that instance, as its busy flag shows.
TEST(ProcessApprovalGate, IsOneSharedInstance) {
  EXPECT_EQ(&process_approval_gate(), &process_approval_gate());
  auto permit = try_begin_approval("process-wide-test-key", 77);
  ASSERT_TRUE(permit);
  EXPECT_TRUE(process_approval_gate().busy());
  // A permit handed to another thread (as to the blocking task) finishes there.
  std::thread worker([p = std::move(permit).value()]() mutable { finish_approval(std::move(p)); });
  worker.join();
  EXPECT_FALSE(process_approval_gate().busy());
  // After this test the key stays in cooldown in the process-wide gate, so a later test in the
  // same process should use another key.
  EXPECT_EQ(refusal_of(try_begin_approval("process-wide-test-key", 77)), ApprovalRefusal::Cooldown);
}

}  // namespace
}  // namespace vorlind
