/*
 * Acts on the tray menu's chosen id and ends the process directly when the event loop cannot be
 * asked to quit.
 */
#include "shell/tray_menu.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vorlind::shell {

void end_process_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit runs no atexit handlers and flushes no stdio buffers, so the flushes above must come
  // first.
  std::_Exit(code);
}

void on_tray_menu_event(const ShellApp& app, std::string_view id, const ProcessEnd& end_process) {
  if (id == "open") {
    app.show_main_window();
    app.focus_main_window();
  } else if (id == "quit") {
    if (!app.exit(0)) end_process(0);
  }
}

}  // namespace vorlind::shell
