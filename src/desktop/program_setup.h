#pragma once
// Joins the shell to the desktop layer: the managed state, the command
// handler, the setup step (tray, callback objects, agent), the window-event
// handler and the page-subscription handler of the running program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/application.h"
#include "platform/desktop/single_instance.h"
#include "shell/startup.h"

namespace vorlind::program {

// The runtime the program runs with: the agent's accept loop and connections
// on one worker thread; approvals, signing and task commands on the blocking
// pool.
desktop::RuntimeOptions program_runtime_options();

// The arguments of the page's commands that hold PINs: the bridge sends every
// message that carries one of them sealed.
std::vector<std::string> sealed_argument_names();

// The folder next to the program that holds the library the page's web
// process loads as it starts (the build puts it there); empty when the
// program's own path cannot be read (said on standard error).
std::filesystem::path web_process_extensions_folder();

// The program that shows the window, next to this one (the build puts it
// there); empty when the program's own path cannot be read.
std::filesystem::path window_program();

// The desktop configuration of the generated context, with what the program
// adds: the sealed arguments, "activity" as the one kind of event that
// may be dropped when too many wait for the page (the page reads the logs
// again on each; the newest are kept; "pin-prompt", "pin-dismiss",
// "agent-status" and "audit-error" are never dropped), the web process's
// library folder and the window's program.
desktop::DesktopConfig program_desktop_config(desktop::DesktopConfig config);

// A later start of the program shows the main window, as the tray's "open".
void show_window_on_activate(desktop::SingleInstance& instance, const desktop::Application& application);

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, a closed terminal) end the
// program as the tray's Quit does, once its event loop runs: the same exit
// code and the same orderly end after the loop (work in flight, the socket
// folder made for this run).
void quit_on_end_signals(const desktop::Application& application);

// Registers AppState, the dispatcher, the setup step, the window-event
// handler and the page-subscription handler on `application`, in that order.
void configure_application(desktop::Application& application, std::shared_ptr<shell::AppState> state);

}  // namespace vorlind::program
