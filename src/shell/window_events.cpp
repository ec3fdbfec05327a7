#include "shell/window_events.h"

#include <utility>

namespace vorlind::shell {

namespace {
// Takes the entries out under the lock and answers them after it: a send never
// happens while the map is held.
template <typename Sender, typename Answer>
void drain(PromptMap<Sender>& prompts, const Answer& answer) {
  std::map<std::uint64_t, Sender> taken;
  {
    std::lock_guard lock(prompts.mutex);
    taken.swap(prompts.entries);
  }
  for (auto& [id, sender] : taken) (void)sender.send(answer());
}
}  // namespace

void answer_pending_prompts(AppState& state) {
  if (state.pin_prompts) drain(*state.pin_prompts, [] { return PinReply{}; });
  if (state.presence_prompts) drain(*state.presence_prompts, [] { return false; });
}

void on_window_event(const std::shared_ptr<AppState>& state, WindowEventKind kind, EventWindow& window) {
  if (kind == WindowEventKind::Other) return;
  if (state) answer_pending_prompts(*state);
  if (kind != WindowEventKind::CloseRequested) return;
  window.hide();
  window.prevent_close();
}

void on_page_listen(const ShellApp& app, AppState& state, std::string_view event) {
  if (event != "pin-prompt" || !state.pin_prompts) return;
  // Emitted under the lock: a prompt that ends meanwhile is removed only after
  // its replay was handed on, so its "pin-dismiss" follows it.
  std::lock_guard lock(state.pin_prompts->mutex);
  for (const auto& [id, prompt] : state.pin_prompts->entries) {
    try {
      app.emit("pin-prompt", prompt.payload);
    } catch (...) {
    }
  }
}

}  // namespace vorlind::shell
