#pragma once
// Test doubles of the shell's callback objects: AgentHooks that answer
// approval prompts from a script and record every event, and a status sink
// that records every published status. Both are safe for concurrent calls and
// let a test wait for what it expects.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_hooks.h"

namespace vorlind::testing {

class ScriptedHooks : public AgentHooks {
 public:
  enum class Answer { ApproveWithPin, Approve, Deny };

  struct Prompt {  // what one request_approval call was asked
    std::string key_id;
    std::string key_name;
    ClientIdentity client;
    SignDataInfo request;
    std::chrono::steady_clock::time_point started_at;
    std::chrono::steady_clock::time_point finished_at;  // default until it answered
    bool client_gone = false;  // the agent said the client had hung up before it answered
  };

  explicit ScriptedHooks(Answer answer = Answer::Approve, std::string pin = {});

  void set_answer(Answer answer, std::string pin = {});
  // Every prompt waits this long before answering.
  void set_delay(std::chrono::milliseconds delay);
  // While held, prompts wait until release() or, unless told otherwise, until
  // the agent says the client has hung up; then they answer as scripted.
  void hold(bool ends_when_client_leaves = true);
  void release();
  // Called with each event after it was recorded (outside the lock).
  void set_event_listener(std::function<void(const ActivityEvent&)> listener);

  ApprovalOutcome request_approval(const KeyMeta& key, const ClientIdentity& client,
                                   const SignDataInfo& request, std::stop_token client_gone) override;
  void record_activity(ActivityEvent event) override;

  // Only the last kKeptHistory events and prompts are kept, so a long run
  // under load does not grow; the counts and waits cover all of them.
  static constexpr std::size_t kKeptHistory = 1000;

  std::vector<ActivityEvent> events() const;
  std::vector<std::string> results() const;  // the events' result words in order
  std::vector<Prompt> prompts() const;
  int prompts_started() const;
  int prompts_finished() const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_prompts_started(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_prompts_finished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Answer answer_;
  std::string pin_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  bool hold_ends_when_client_leaves_ = true;
  // The prompt numbered `index` (counted from the first), if still kept.
  Prompt* kept_prompt(std::size_t index);

  std::deque<ActivityEvent> events_;
  std::size_t events_recorded_ = 0;
  std::deque<Prompt> prompts_;  // the last of the `started_` prompts
  int started_ = 0;
  int finished_ = 0;
  std::function<void(const ActivityEvent&)> listener_;
};

class RecordingStatusSink : public AgentStatusSink {
 public:
  void publish_status(AgentStatus status) override;
  void set_listener(std::function<void(const AgentStatus&)> listener);
  std::vector<AgentStatus> statuses() const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<AgentStatus> statuses_;
  std::function<void(const AgentStatus&)> listener_;
};

}  // namespace vorlind::testing
