// The approval prompt with a scripted presence check and a fake application:
// presence first, then the PIN typed into the page, answered by submit_pin,
// the window-close drain, the deadline or the client hanging up; a page that
// subscribes late is sent the prompts still waiting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/presence/presence_verifier.h"
#include "shell/commands.h"
#include "shell/shell_hooks.h"
#include "shell/window_events.h"

namespace vorlind::shell {
namespace {

using namespace std::chrono_literals;
using presence::Availability;
using presence::Verification;

// Records what the prompt asks of the application; tests wait for events.
class FakeApp : public ShellApp {
 public:
  bool fail_delivery = false;  // every event and window request throws

  // Records each event as "name payload-json", the form that kPrompt and the pin-dismiss strings
  // are compared against.
  void emit(std::string_view event, const Json& payload) const override {
    // The throw comes before recording, so a failed delivery leaves nothing in calls().
    if (fail_delivery) throw std::runtime_error("no page");
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(event) + " " + payload.dump());
    changed_.notify_all();
  }
  // Runs the task inline on the caller's thread, so main-thread work happens on the thread running
  // request_approval.
  bool run_on_main(std::function<void()> task) const override {
    task();
    return true;
  }
  bool show_main_window() const override { return record("show"); }
  bool focus_main_window() const override { return record("focus"); }
  // Jobs also run inline and synchronously.
  void spawn_task(std::function<void()> job) const override { job(); }
  bool exit(int) const override { return true; }
  std::optional<std::filesystem::path> pick_folder(std::string, std::optional<std::filesystem::path>) const override {
    return std::nullopt;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `count` calls are recorded (a hung prompt fails the test
  // instead of hanging it).
  bool wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Gives up after 30s and returns false, which the callers turn into assertion failures.
    return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= count; });
  }

 private:
  // Window requests are recorded by bare name ("show", "focus") and throw under fail_delivery just
  // as events do.
  bool record(std::string call) const {
    if (fail_delivery) throw std::runtime_error("no window");
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
    return true;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> calls_;
};

// Answers as scripted; with `block`, verification waits until cancelled, and
// with `block_availability` the availability check does.
class ScriptedVerifier : public presence::PresenceVerifier {
 public:
  Availability availability = Availability::Available;
  Verification verification = Verification::Verified;
  bool block = false;
  bool block_availability = false;

  Availability check_availability(std::stop_token cancel) override {
    std::unique_lock lock(mutex_);
    // Every call is counted, including blocked ones, so a test can prove the check was never
    // reached.
    ++availability_checks_;
    if (block_availability) {
      std::condition_variable_any wake;
      // The predicate is always false, so only a stop request on `cancel` ends the wait. The lock
      // is released while waiting, so the accessors stay usable.
      wake.wait(lock, cancel, [] { return false; });
      return Availability::DeviceNotPresent;
    }
    return availability;
  }
  Verification request_verification(std::string_view message, std::stop_token cancel) override {
    std::unique_lock lock(mutex_);
    // The message is recorded and announced before any blocking, so wait_for_verification sees
    // that verification began even while it is held.
    messages_.emplace_back(message);
    changed_.notify_all();
    if (block) {
      std::condition_variable_any wake;
      wake.wait(lock, cancel, [] { return false; });
      return Verification::Canceled;
    }
    return verification;
  }

  int availability_checks() {
    std::lock_guard lock(mutex_);
    return availability_checks_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool wait_for_verification() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return !messages_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int availability_checks_ = 0;
  std::vector<std::string> messages_;
};

KeyMeta key_named(std::string name, bool require_pin = true) {
  KeyMeta key;
  key.id = "vorlind-00000000000000000000000000000001";
  key.name = std::move(name);
  key.require_pin = require_pin;
  key.require_hello = false;  // presence is asked for every key all the same
  return key;
}

ClientIdentity client_at(std::optional<std::string> executable, std::optional<std::string> requester = std::nullopt) {
  return ClientIdentity{std::move(executable), std::move(requester), 4242};
}

// A signature over SSH file data in namespace "file"; it appears in the request text as namespace
// \"file\".
SignDataInfo file_signature() { return SignDataInfo{SignDataInfo::SshSig{"file"}}; }

// Expected payload of the first prompt from a fresh counter: id 1, key "laptop", and the client
// shown as the basename of /usr/bin/git.
const std::string kPrompt =
    R"(pin-prompt {"id":1,"key_name":"laptop","client":"git","request":"SSH file/data signature in namespace \"file\""})";

class ApprovalTest : public ::testing::Test {
 public:
  // The long PIN deadline means prompts end only when a test ends them.
  ApprovalTest() { make_hooks(120s); }

  // The settings take verifier_ and the hooks take app_ and state_ at construction, so tests that
  // replace any of them call this again afterwards.
  void make_hooks(std::chrono::steady_clock::duration pin_timeout,
                  std::chrono::steady_clock::duration presence_timeout = 120s) {
    ApprovalSettings settings;
    settings.presence = verifier_;
    settings.presence_timeout = presence_timeout;
    settings.pin_timeout = pin_timeout;
    hooks_ = std::make_shared<ShellAgentHooks>(app_, state_, std::move(settings));
  }

  // Runs request_approval on a thread of its own, as the blocking pool does.
  std::future<ApprovalOutcome> start(KeyMeta key = key_named("laptop"),
                                     ClientIdentity client = client_at("/usr/bin/git"),
                                     std::stop_token client_gone = {}) {
    // Captures the key, client and token by copy. The call then blocks on its own thread while the
    // test drives the prompt.
    return std::async(std::launch::async, [=, this] {
      return hooks_->request_approval(key, client, file_signature(), client_gone);
    });
  }

  ApprovalOutcome approve_now(KeyMeta key = key_named("laptop"), ClientIdentity client = client_at("/usr/bin/git")) {
    // A default stop_token can never be stopped, so the client never hangs up.
    return hooks_->request_approval(key, client, file_signature(), {});
  }

  // nullopt sends a refusal. Otherwise the PIN text is copied into a SecretBuffer before
  // submit_pin sees it.
  CommandResult submit(std::uint64_t id, std::optional<std::string> pin) {
    std::optional<SecretBuffer> secret;
    if (pin) secret.emplace(std::string_view(*pin));
    return submit_pin(CommandContext{app_, state_}, id, std::move(secret));
  }

  std::size_t pending_prompts() {
    // Reads the waiting-prompt map under its own mutex, the same lock the window-close case takes.
    std::lock_guard lock(state_->pin_prompts->mutex);
    return state_->pin_prompts->entries.size();
  }

  bool wait_until_pending(std::size_t count) {
    // Polls for up to 3000 × 10ms = 30s, the same bound as wait_for_calls.
    for (int i = 0; i < 3000; ++i) {
      if (pending_prompts() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits for show, focus and "pin-prompt" of the next prompt.
  void wait_for_prompt(std::size_t calls_before = 0) { ASSERT_TRUE(app_->wait_for_calls(calls_before + 3)); }

  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<ScriptedVerifier> verifier_ = std::make_shared<ScriptedVerifier>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<ShellAgentHooks> hooks_;
};

std::string pin_of(ApprovalOutcome& outcome) {
  return outcome.pin() ? std::string(outcome.pin()->view()) : std::string("<none>");
}

TEST_F(ApprovalTest, PinTypedIntoThePageApprovesWithThatPin) {
  auto outcome = start();
  wait_for_prompt();
  EXPECT_EQ(pending_prompts(), 1u);
  ASSERT_TRUE(submit(1, "2468").ok());
  auto result = outcome.get();
  ASSERT_TRUE(result.is_approved());
  EXPECT_EQ(pin_of(result), "2468");
  // Order of events: show, focus, pin-prompt, then pin-dismiss with timed_out false once the page
  // answers.
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"show", "focus", kPrompt,
                                                      R"(pin-dismiss {"id":1,"timed_out":false})"}));
  // Presence is asked before the PIN prompt. The message joins client, key and request on separate
  // lines.
  EXPECT_EQ(verifier_->messages(),
            std::vector<std::string>{"Client: git\nKey: \"laptop\"\nRequest: SSH file/data signature in namespace \"file\""});
  EXPECT_EQ(pending_prompts(), 0u);
  // The prompt is over: the same id has expired.
  EXPECT_EQ(submit(1, "2468").error(), "PIN request has expired");
}

TEST_F(ApprovalTest, PresenceThatDoesNotVerifyDeniesAtOnceWithoutPromptOrId) {
  struct Case {
    Availability availability;
    Verification verification;
    bool verification_asked;
  };
  // The first four fail at availability, so request_verification is never called. The rest pass
  // availability and fail at verification.
  const std::vector<Case> cases = {
      {Availability::DeviceNotPresent, Verification::Verified, false},
      {Availability::NotConfiguredForUser, Verification::Verified, false},
      {Availability::DisabledByPolicy, Verification::Verified, false},
      {Availability::DeviceBusy, Verification::Verified, false},
      {Availability::Available, Verification::DeviceNotPresent, true},
      {Availability::Available, Verification::NotConfiguredForUser, true},
      {Availability::Available, Verification::DisabledByPolicy, true},
      {Availability::Available, Verification::DeviceBusy, true},
      {Availability::Available, Verification::RetriesExhausted, true},
      {Availability::Available, Verification::Canceled, true},
      {Availability::Available, Verification::Failed, true},
  };
  // The verifier's messages accumulate across cases, so this counts the verifications expected so
  // far.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.availability)) + " " + std::string(to_string(c.verification)));
    verifier_->availability = c.availability;
    verifier_->verification = c.verification;
    EXPECT_FALSE(approve_now().is_approved());
    if (c.verification_asked) ++asked;
    EXPECT_EQ(verifier_->messages().size(), asked);
  }
  EXPECT_TRUE(app_->calls().empty());
  EXPECT_EQ(state_->prompt_ids->next(), 1u);  // no prompt took an id
}

TEST_F(ApprovalTest, NoPresenceVerifierDenies) {
  // A null verifier reaches the settings through make_hooks.
  verifier_ = nullptr;
  make_hooks(120s);
  EXPECT_FALSE(approve_now().is_approved());
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(ApprovalTest, KeyWithoutPinIsApprovedAfterPresenceWithNoPrompt) {
  auto outcome = approve_now(key_named("deploy", false));
  ASSERT_TRUE(outcome.is_approved());
  // A key that needs no PIN is approved with no PIN at all.
  EXPECT_EQ(outcome.pin(), nullptr);
  EXPECT_EQ(verifier_->messages().size(), 1u);
  EXPECT_TRUE(app_->calls().empty());
  EXPECT_EQ(state_->prompt_ids->next(), 1u);
}

TEST_F(ApprovalTest, EveryOtherEndOfThePromptDenies) {
  struct Case {
    const char* name;
    std::function<void(ApprovalTest&)> end;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"refused in the page", [](ApprovalTest& t) { EXPECT_TRUE(t.submit(1, std::nullopt).ok()); }, false},
      // What the window-close handler does: every sender answers no PIN.
      {"window closed",
       [](ApprovalTest& t) {
         std::lock_guard lock(t.state_->pin_prompts->mutex);
         // Each sender is answered with a default PinReply, which carries no PIN and so denies.
         for (auto& [id, sender] : t.state_->pin_prompts->entries) sender.send(PinReply{});
         t.state_->pin_prompts->entries.clear();
       },
       false},
      {"sender released unanswered",
       [](ApprovalTest& t) {
         std::lock_guard lock(t.state_->pin_prompts->mutex);
         // Dropping the senders without sending anything must also deny rather than leave the
         // request waiting.
         t.state_->pin_prompts->entries.clear();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and counter per case make the calls start empty and the id start at 1 again.
    app_ = std::make_shared<FakeApp>();
    state_->prompt_ids = std::make_shared<PromptIdCounter>();
    make_hooks(120s);
    auto outcome = start();
    wait_for_prompt();
    c.end(*this);
    EXPECT_FALSE(outcome.get().is_approved());
    // timed_out is false in every case because each ends well before the 120s deadline.
    EXPECT_EQ(app_->calls().back(), R"(pin-dismiss {"id":1,"timed_out":false})");
    EXPECT_EQ(pending_prompts(), 0u);
    EXPECT_EQ(submit(1, "2468").error(), "PIN request has expired");
  }
}

TEST_F(ApprovalTest, UnansweredPromptEndsAtTheDeadline) {
  // With a 50ms deadline and no answer, the prompt ends on its own and its dismissal reports
  // timed_out true.
  make_hooks(50ms);
  auto outcome = start();
  EXPECT_FALSE(outcome.get().is_approved());
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"show", "focus", kPrompt,
                                                      R"(pin-dismiss {"id":1,"timed_out":true})"}));
  EXPECT_EQ(submit(1, "2468").error(), "PIN request has expired");
}

TEST_F(ApprovalTest, UndeliveredEventsDoNotStopThePrompt) {
  // Show, focus and every emit throw, so the prompt must carry on without the page ever hearing of
  // it.
  app_->fail_delivery = true;
  auto outcome = start();
  // No calls get recorded, so the wait goes on the waiting-prompt map instead.
  ASSERT_TRUE(wait_until_pending(1));
  ASSERT_TRUE(submit(1, "2468").ok());
  auto result = outcome.get();
  EXPECT_EQ(pin_of(result), "2468");
}

TEST_F(ApprovalTest, PromptIdsCountUpWhateverTheOutcome) {
  // The 10ms deadline makes the first request time out. That uses id 1 and four calls: show,
  // focus, prompt and dismiss.
  make_hooks(10ms);
  EXPECT_FALSE(approve_now().is_approved());
  make_hooks(120s);
  auto outcome = start();
  // Waits for seven calls. The second prompt's pin-prompt is calls[6] and carries id 2.
  wait_for_prompt(4);
  EXPECT_EQ(app_->calls()[6], R"(pin-prompt {"id":2,"key_name":"laptop","client":"git","request":"SSH file/data signature in namespace \"file\""})");
  ASSERT_TRUE(submit(2, "abcd").ok());
  EXPECT_TRUE(outcome.get().is_approved());
}

TEST_F(ApprovalTest, PinThatBreaksTheRulesKeepsThePromptWaiting) {
  auto outcome = start();
  wait_for_prompt();
  // A rejected PIN leaves the prompt registered, so a valid one can still follow.
  EXPECT_EQ(submit(1, "abc").error(), "PIN must be at least 4 characters");
  // 129 bytes is one past the 128-byte limit.
  EXPECT_EQ(submit(1, std::string(129, 'x')).error(), "PIN must be at most 128 UTF-8 bytes");
  EXPECT_EQ(pending_prompts(), 1u);
  ASSERT_TRUE(submit(1, "abcd").ok());
  auto result = outcome.get();
  EXPECT_EQ(pin_of(result), "abcd");
}

TEST_F(ApprovalTest, SubmitPinChecksTheRulesBeforeLookingForThePrompt) {
  // Id 99 has no prompt, so only PINs that pass both checks get as far as "expired". The minimum
  // counts characters and the maximum counts UTF-8 bytes: four key symbols are 4 characters in 16
  // bytes and pass both. Exactly 128 bytes passes, and a refusal skips the checks.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"abc", "PIN must be at least 4 characters"},
      {"", "PIN must be at least 4 characters"},  // empty is not a refusal
      {std::string(129, 'a'), "PIN must be at most 128 UTF-8 bytes"},
      {std::string(128, 'a'), "PIN request has expired"},
      {"\U0001F511\U0001F511\U0001F511\U0001F511", "PIN request has expired"},  // 4 characters, 16 bytes
      {"abcd", "PIN request has expired"},
      {std::nullopt, "PIN request has expired"},
  };
  for (const auto& [pin, error] : cases) {
    auto answer = submit(99, pin);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), error);
  }
}

TEST_F(ApprovalTest, ClientHangingUpDuringThePromptEndsIt) {
  std::stop_source client;
  auto outcome = start(key_named("laptop"), client_at("/usr/bin/git"), client.get_token());
  wait_for_prompt();
  // The client hangs up while the PIN prompt waits, and the prompt is dismissed as not timed out.
  client.request_stop();
  EXPECT_FALSE(outcome.get().is_approved());
  EXPECT_EQ(app_->calls().back(), R"(pin-dismiss {"id":1,"timed_out":false})");
  EXPECT_EQ(pending_prompts(), 0u);
}

TEST_F(ApprovalTest, ClientHangingUpDuringPresenceAsksNoPin) {
  // Holding verification makes the hang-up land during the presence step.
  verifier_->block = true;
  std::stop_source client;
  auto outcome = start(key_named("laptop"), client_at("/usr/bin/git"), client.get_token());
  ASSERT_TRUE(verifier_->wait_for_verification());
  client.request_stop();
  EXPECT_FALSE(outcome.get().is_approved());
  EXPECT_TRUE(app_->calls().empty());
  // Ending during presence takes no prompt id.
  EXPECT_EQ(state_->prompt_ids->next(), 1u);
}

// A presence check that never answers (a wedged authentication agent, a
// polkitd that does not reply) is cancelled at its deadline and denies; the
// next request is checked and prompted on its own.
TEST_F(ApprovalTest, PresenceCheckUnansweredAtItsDeadlineIsCancelledAndDenies) {
  struct Case {
    const char* name;
    bool stalls_in_availability;
  };
  for (const Case& c : {Case{"the availability check stalls", true}, Case{"the verification stalls", false}}) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>();
    state_->prompt_ids = std::make_shared<PromptIdCounter>();
    verifier_ = std::make_shared<ScriptedVerifier>();
    verifier_->block_availability = c.stalls_in_availability;
    // In each case exactly one of the two presence steps stalls.
    verifier_->block = !c.stalls_in_availability;
    // Presence gets a 50ms deadline while the PIN deadline stays long.
    make_hooks(120s, 50ms);
    // Should the deadline never come, the client hanging up ends the test.
    std::stop_source client;
    auto stalled = start(key_named("laptop"), client_at("/usr/bin/git"), client.get_token());
    // The 60s bound only covers a deadline that never fires; the stop then frees the stalled call.
    if (stalled.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the presence check was not cancelled at its deadline";
      client.request_stop();
    }
    EXPECT_FALSE(stalled.get().is_approved());
    // No stop was requested, so the denial came from the presence deadline.
    EXPECT_FALSE(client.stop_requested());
    EXPECT_TRUE(app_->calls().empty());

    // The hooks hold this same verifier, so clearing its flags lets the next request pass
    // presence.
    verifier_->block_availability = false;
    verifier_->block = false;
    auto next = start();
    wait_for_prompt();
    // The next prompt is still id 1, because the stalled request took none.
    EXPECT_EQ(app_->calls()[2], kPrompt);
    ASSERT_TRUE(submit(1, "2468").ok());
    auto approved = next.get();
    EXPECT_EQ(pin_of(approved), "2468");
  }
}

TEST_F(ApprovalTest, ClientGoneBeforehandIsNeitherCheckedNorPrompted) {
  std::stop_source client;
  // The client has already gone before the call is made.
  client.request_stop();
  EXPECT_FALSE(hooks_->request_approval(key_named("laptop"), client_at("/usr/bin/git"), file_signature(),
                                        client.get_token())
                   .is_approved());
  // Not even availability is checked.
  EXPECT_EQ(verifier_->availability_checks(), 0);
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(ApprovalTest, PageSubscribingLateIsSentTheWaitingPinPromptsAgain) {
  // Nothing waits yet, and a presence check in progress is no PIN prompt.
  verifier_->block = true;
  std::stop_source first_client;
  auto in_presence = start(key_named("laptop"), client_at("/usr/bin/git"), first_client.get_token());
  ASSERT_TRUE(verifier_->wait_for_verification());
  // Listening while only a presence check runs replays nothing.
  on_page_listen(*app_, *state_, "pin-prompt");
  EXPECT_TRUE(app_->calls().empty());
  first_client.request_stop();
  EXPECT_FALSE(in_presence.get().is_approved());

  // Two prompts wait (ids 1 and 2, the first one's events sent before the
  // page listened).
  verifier_ = std::make_shared<ScriptedVerifier>();
  // The new verifier does not block, and make_hooks hands it to the rebuilt hooks.
  make_hooks(120s);
  auto laptop = start(key_named("laptop"));
  wait_for_prompt();
  auto desk = start(key_named("desk"), client_at("/usr/bin/ssh"));
  // The second prompt follows the first one's three calls, so six calls are awaited.
  wait_for_prompt(3);
  const auto sent = app_->calls();
  ASSERT_EQ(sent.size(), 6u);
  const std::string laptop_prompt = sent[2];
  const std::string desk_prompt = sent[5];
  EXPECT_EQ(laptop_prompt, kPrompt);
  // rfind with position 0 returns 0 only when the string starts with the given prefix.
  ASSERT_EQ(desk_prompt.rfind(R"(pin-prompt {"id":2,"key_name":"desk","client":"ssh")", 0), 0u) << desk_prompt;

  // What a subscription brings, after each step; only "pin-prompt" replays,
  // with the first payloads, in id order, and only while the prompt waits.
  struct Step {
    const char* name;
    std::function<void(ApprovalTest&)> before;
    const char* event;
    std::vector<std::string> emitted;
  };
  // Answers a prompt and waits for its "pin-dismiss", so that no event of the
  // ending prompt comes among the replayed ones.
  auto answer = [](std::uint64_t id, std::optional<std::string> pin) {
    // Captures id and pin by value so the step can run later, inside the loop.
    return [id, pin](ApprovalTest& t) {
      const std::size_t count = t.app_->calls().size();
      ASSERT_TRUE(t.submit(id, pin).ok());
      // The one call after the submit is the ending prompt's pin-dismiss.
      ASSERT_TRUE(t.app_->wait_for_calls(count + 1));
      EXPECT_EQ(t.app_->calls().back().rfind("pin-dismiss {\"id\":" + std::to_string(id) + ",", 0), 0u);
    };
  };
  const std::vector<Step> steps = {
      {"other events", [](ApprovalTest&) {}, "pin-dismiss", {}},
      {"both waiting", [](ApprovalTest&) {}, "pin-prompt", {laptop_prompt, desk_prompt}},
      {"the first answered", answer(1, "2468"), "pin-prompt", {desk_prompt}},
      {"the second refused", answer(2, std::nullopt), "pin-prompt", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before(*this);
    const std::size_t before = app_->calls().size();
    // Only the calls added by this listen count as what the subscription emitted.
    on_page_listen(*app_, *state_, step.event);
    const auto calls = app_->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              step.emitted);
  }
  auto laptop_outcome = laptop.get();
  EXPECT_EQ(pin_of(laptop_outcome), "2468");
  // The desk prompt was refused in the last step.
  EXPECT_FALSE(desk.get().is_approved());
}

TEST_F(ApprovalTest, ShownTextsAreTheSanitizedNames) {
  // UTF-8 encoding of the replacement character U+FFFD.
  const std::string replacement = "\xEF\xBF\xBD";
  // The escape byte in the key name becomes the replacement character, and a client with no
  // executable is shown as "unidentified executable".
  auto outcome = start(key_named("lap\x1btop"), client_at(std::nullopt));
  wait_for_prompt();
  EXPECT_EQ(app_->calls()[2], "pin-prompt {\"id\":1,\"key_name\":\"lap" + replacement +
                                  "top\",\"client\":\"unidentified executable\",\"request\":\"SSH file/data "
                                  "signature in namespace \\\"file\\\"\"}");
  EXPECT_EQ(verifier_->messages()[0], "Client: unidentified executable\nKey: \"lap" + replacement +
                                          "top\"\nRequest: SSH file/data signature in namespace \"file\"");
  // Refusing ends the prompt so the future can finish.
  ASSERT_TRUE(submit(1, std::nullopt).ok());
  outcome.get();
}

TEST_F(ApprovalTest, RequesterNamesTheClientUnlessItIsAnIntermediary) {
  // The requester's basename is shown unless it is a shell such as bash or absent. In those cases
  // the executable's basename ("ssh") is shown.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases = {
      {"/usr/bin/ssh", "/opt/DeployTool/deploy", "deploy"},
      {"/usr/bin/ssh", "/usr/bin/bash", "ssh"},
      {"/usr/bin/ssh", std::nullopt, "ssh"},
  };
  for (const auto& [executable, requester, shown] : cases) {
    SCOPED_TRACE(shown);
    app_ = std::make_shared<FakeApp>();
    state_->prompt_ids = std::make_shared<PromptIdCounter>();
    verifier_ = std::make_shared<ScriptedVerifier>();
    make_hooks(120s);
    auto outcome = start(key_named("laptop"), client_at(executable, requester));
    wait_for_prompt();
    EXPECT_NE(app_->calls()[2].find("\"client\":\"" + shown + "\""), std::string::npos) << app_->calls()[2];
    // 8 is the length of "Client: "; the extra 1 covers the newline after the name.
    EXPECT_EQ(verifier_->messages()[0].substr(0, 8 + shown.size() + 1), "Client: " + shown + "\n");
    ASSERT_TRUE(submit(1, std::nullopt).ok());
    outcome.get();
  }
}

}  // namespace
}  // namespace vorlind::shell
