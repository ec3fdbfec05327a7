// The tray menu handler and the window-close handler, over a recording
// application: what they ask of it and what waiting prompts receive.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "recording_shell_app.h"
#include "shell/tray_menu.h"
#include "shell/window_events.h"

namespace vorlind::shell {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShellApp;
using Calls = std::vector<std::string>;

struct MenuCase {
  std::string id;
  bool window_answer;
  bool exit_answer;
  Calls calls;
  std::optional<int> ended_with;  // the direct end of the process, when taken
};

TEST(TrayMenuTest, EachItemAsksTheApplicationForItsOwnAction) {
  const std::vector<MenuCase> cases{
      {"open", true, true, {"show", "focus"}, std::nullopt},
      // No main window (or a refused request): the focus is still asked for.
      {"open", false, true, {"show", "focus"}, std::nullopt},
      {"quit", true, true, {"exit 0"}, std::nullopt},
      // The exit request cannot reach the loop: the process ends with 0 itself.
      {"quit", true, false, {"exit 0"}, 0},
      {"Open", true, true, {}, std::nullopt},
      {"open ", true, true, {}, std::nullopt},
      {"", true, true, {}, std::nullopt},
      {"settings", true, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingShellApp app;
    app.window_answer = c.window_answer;
    app.exit_answer = c.exit_answer;
    std::optional<int> ended;
    on_tray_menu_event(app, c.id, [&](int code) { ended = code; });
    EXPECT_EQ(app.calls(), c.calls) << "id '" << c.id << "'";
    EXPECT_EQ(ended, c.ended_with) << "id '" << c.id << "'";
  }
}

class RecordingWindow : public EventWindow {
 public:
  void hide() override { calls.push_back("hide"); }
  void prevent_close() override { calls.push_back("prevent_close"); }
  Calls calls;
};

std::shared_ptr<AppState> empty_state() {
  auto state = std::make_shared<AppState>();
  state->pin_prompts = std::make_shared<PinPrompts>();
  state->presence_prompts = std::make_shared<PresencePrompts>();
  return state;
}

// An approval waiting on its channel on a thread of its own, as the blocking
// pool runs it.
template <typename T>
std::future<std::pair<ReceiveStatus, std::optional<T>>> wait_on(ReplyReceiver<T> receiver) {
  return std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
    std::optional<T> out;
    auto status = receiver.receive_for(60s, out);
    return std::make_pair(status, std::move(out));
  });
}

TEST(WindowEventTest, CloseAnswersEveryWaitingPromptAsARefusalAndKeepsTheWindow) {
  auto state = empty_state();
  std::vector<std::future<std::pair<ReceiveStatus, std::optional<PinReply>>>> pins;
  for (std::uint64_t id : {1, 2}) {
    auto [sender, receiver] = make_reply_channel<PinReply>();
    state->pin_prompts->entries.emplace(id, std::move(sender));
    pins.push_back(wait_on(std::move(receiver)));
  }
  // A prompt whose waiting side has already gone: removed all the same.
  {
    auto [sender, receiver] = make_reply_channel<PinReply>();
    state->pin_prompts->entries.emplace(3, std::move(sender));
  }
  auto [presence_sender, presence_receiver] = make_reply_channel<bool>();
  state->presence_prompts->entries.emplace(7, std::move(presence_sender));
  auto presence = wait_on(std::move(presence_receiver));

  RecordingWindow window;
  on_window_event(state, WindowEventKind::CloseRequested, window);

  EXPECT_EQ(window.calls, (Calls{"hide", "prevent_close"}));
  for (auto& pin : pins) {
    auto [status, reply] = pin.get();
    EXPECT_EQ(status, ReceiveStatus::Received);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply) << "a close answers without a PIN";
  }
  auto [status, approved] = presence.get();
  EXPECT_EQ(status, ReceiveStatus::Received);
  EXPECT_EQ(approved, std::optional<bool>(false));
  EXPECT_TRUE(state->pin_prompts->entries.empty());
  EXPECT_TRUE(state->presence_prompts->entries.empty());
}

TEST(WindowEventTest, CloseWithNothingPendingOnlyHides) {
  auto state = empty_state();
  RecordingWindow window;
  on_window_event(state, WindowEventKind::CloseRequested, window);
  EXPECT_EQ(window.calls, (Calls{"hide", "prevent_close"}));

  // Without the managed state the window is still kept.
  RecordingWindow orphan;
  on_window_event(nullptr, WindowEventKind::CloseRequested, orphan);
  EXPECT_EQ(orphan.calls, (Calls{"hide", "prevent_close"}));
}

TEST(WindowEventTest, EachKindOfEventAnswersThePromptsOrNot) {
  struct Case {
    WindowEventKind kind;
    bool answers;  // the waiting prompt ends as a refusal
    Calls calls;
  };
  const Case cases[] = {
      {WindowEventKind::CloseRequested, true, {"hide", "prevent_close"}},
      // Gone from outside: there is nothing to hide or keep, and nobody can
      // answer the prompt there any more.
      {WindowEventKind::Destroyed, true, {}},
      {WindowEventKind::Other, false, {}},
  };
  for (const auto& c : cases) {
    auto state = empty_state();
    auto [sender, receiver] = make_reply_channel<PinReply>();
    state->pin_prompts->entries.emplace(1, std::move(sender));
    RecordingWindow window;
    on_window_event(state, c.kind, window);
    EXPECT_EQ(window.calls, c.calls) << static_cast<int>(c.kind);
    EXPECT_EQ(state->pin_prompts->entries.empty(), c.answers) << static_cast<int>(c.kind);
    std::optional<PinReply> out;
    EXPECT_EQ(receiver.receive_for(c.answers ? 10s : 10ms, out),
              c.answers ? ReceiveStatus::Received : ReceiveStatus::TimedOut)
        << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace vorlind::shell

namespace vorlind::shell {
namespace {

// A PIN prompt can keep a blocking-pool thread waiting for two minutes: the
// process still ends at once with the requested code, and a thread that was
// never joined does not turn the exit into std::terminate.
TEST(ProcessEndDeathTest, EndsWithTheCodeWhileAThreadStillWaits) {
  EXPECT_EXIT(
      {
        std::promise<void> never;
        std::thread waiting([future = never.get_future()] { future.wait(); });
        end_process_now(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vorlind::shell
