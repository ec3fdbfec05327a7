#pragma once
// Closing the main window only hides it: the agent keeps serving from the
// tray. Every prompt still waiting ends at once as a refusal, also when the
// window is destroyed from outside (it is made again when next needed). A
// page that subscribes late is shown the PIN prompts still waiting.
#include <memory>
#include <string_view>

#include "shell/app_state.h"
#include "shell/shell_app.h"

namespace vorlind::shell {

// Destroyed: the window was destroyed from outside the program, without a
// close request.
enum class WindowEventKind { CloseRequested, Destroyed, Other };

// The window an event concerns, as the handler may act on it.
class EventWindow {
 public:
  virtual ~EventWindow() = default;
  virtual void hide() = 0;           // a failure is ignored
  virtual void prevent_close() = 0;  // the window is kept, not destroyed
};

// Answers every pending PIN prompt with no PIN, then every pending presence
// prompt with false, emptying both maps; a prompt whose waiting side has gone
// is removed all the same. One map lock at a time, none while waiting.
void answer_pending_prompts(AppState& state);

// A close request of any window: answer_pending_prompts (when the state is
// there), hide the window, keep it. A window destroyed from outside:
// answer_pending_prompts (the user can no longer answer them there). Other
// events: nothing.
void on_window_event(const std::shared_ptr<AppState>& state, WindowEventKind kind, EventWindow& window);

// A page has registered a listener for `event`. Events emitted before were
// dropped: on "pin-prompt", every PIN prompt still waiting is emitted again
// with its first payload, in id order, so a page hidden before it loaded, or
// reloaded, still shows the dialog. Other events: nothing (the page asks for
// the rest itself when it starts). An undeliverable event is ignored.
void on_page_listen(const ShellApp& app, AppState& state, std::string_view event);

}  // namespace vorlind::shell
