#pragma once
// The tray's menu, its tooltip and what its items do. The desktop part builds
// the indicator from these and calls on_tray_menu_event with the chosen id.
#include <array>
#include <functional>
#include <string_view>

#include "shell/shell_app.h"

namespace vorlind::shell {

struct TrayItemText {
  std::string_view id;
  std::string_view label;  // shown as written: "_" is a character, not a mnemonic
};

inline constexpr std::array<TrayItemText, 2> kTrayMenu{{
    {"open", "Open Oru_Vorlind"},
    {"quit", "Quit (stops SSH agent)"},
}};
inline constexpr std::string_view kTrayTooltip = "Oru_Vorlind SSH agent running";

// Ends the process with `code` at once: standard streams are flushed, and
// threads still waiting (a PIN prompt can wait two minutes) end with it.
[[noreturn]] void end_process_now(int code);

using ProcessEnd = std::function<void(int code)>;

// "open": shows the main window, then gives it the focus (either request may
// fail without stopping the other; no main window: nothing happens).
// "quit": asks the event loop to end with 0; when that request cannot be
// delivered, `end_process` ends the process with 0 directly.
// Any other id: nothing.
void on_tray_menu_event(const ShellApp& app, std::string_view id, const ProcessEnd& end_process = end_process_now);

}  // namespace vorlind::shell
