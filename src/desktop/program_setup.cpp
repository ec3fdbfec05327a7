#include "desktop/program_setup.h"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "desktop/desktop_shell_app.h"
#include "desktop/tray_icon.h"
#include "platform/presence/polkit_presence_verifier.h"
#include "shell/activity_interest.h"
#include "shell/agent_startup.h"
#include "shell/command_table.h"
#include "shell/dispatch.h"
#include "shell/tray_menu.h"
#include "shell/window_events.h"

namespace vorlind::program {

namespace {

// The window the event concerns, as the shell's close handler acts on it.
class EventWindowAdapter final : public shell::EventWindow {
 public:
  EventWindowAdapter(const desktop::WindowHandle& window, desktop::WindowEvent& event)
      : window_(window), event_(event) {}
  void hide() override { window_.hide(); }
  void prevent_close() override { event_.prevent_close(); }

 private:
  const desktop::WindowHandle& window_;
  desktop::WindowEvent& event_;
};

Result<void, std::string> build_tray(const desktop::AppHandle& handle, std::shared_ptr<const shell::ShellApp> app) {
  desktop::TraySpec tray;
  for (const auto& item : shell::kTrayMenu) tray.items.push_back({std::string(item.id), std::string(item.label)});
  auto icon = decode_png(tray_icon_png());
  if (!icon) return unexpected(std::move(icon).error());
  tray.icon = std::move(*icon);
  tray.tooltip = std::string(shell::kTrayTooltip);
  tray.on_menu = [app](const desktop::AppHandle&, std::string_view id) { shell::on_tray_menu_event(*app, id); };
  return handle.build_tray(std::move(tray));
}

}  // namespace

std::vector<std::string> sealed_argument_names() {
  std::vector<std::string> names;
  for (const auto& command : shell::command_table()) {
    for (const auto& argument : command.args) {
      std::string key(argument.key);
      if (argument.type == shell::ArgType::Secret && std::find(names.begin(), names.end(), key) == names.end()) {
        names.push_back(std::move(key));
      }
    }
  }
  return names;
}

namespace {
// The folder the program was started from; empty when its path cannot be
// read (said on standard error with what goes without it).
std::filesystem::path program_folder(const char* without) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "vorlind: the program's own path cannot be read (" << error.message() << "): " << without
              << std::endl;
    return {};
  }
  return program.parent_path();
}
}  // namespace

std::filesystem::path web_process_extensions_folder() {
  auto folder = program_folder("the page's process loads no library");
  return folder.empty() ? folder : folder / VORLIND_WEB_PROCESS_FOLDER;
}

std::filesystem::path window_program() {
  auto folder = program_folder("the window cannot be shown");
  return folder.empty() ? folder : folder / VORLIND_WINDOW_PROGRAM;
}

desktop::DesktopConfig program_desktop_config(desktop::DesktopConfig config) {
  config.sealed_arguments = sealed_argument_names();
  config.events.droppable = {"activity"};
  // A flood of refusals never pushes a signature's events out of the queue.
  config.events.interest = [](std::string_view, std::string_view payload) {
    return shell::activity_event_interest(payload);
  };
  config.web_process_extensions = web_process_extensions_folder();
  config.window_program = window_program();
  return config;
}

void show_window_on_activate(desktop::SingleInstance& instance, const desktop::Application& application) {
  auto app = std::make_shared<const DesktopShellApp>(application.handle());
  instance.on_activate([app] { shell::on_tray_menu_event(*app, "open"); });
}

void quit_on_end_signals(const desktop::Application& application) {
  // Lives as long as the process: the sources are never removed.
  auto* app = new DesktopShellApp(application.handle());
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer raw) -> gboolean {
          // Seen only while the loop turns, or after it ended (the session
          // bus's end raises one more as the program ends in order): then the
          // orderly end is already under way and must not be cut short.
          shell::on_tray_menu_event(*static_cast<const DesktopShellApp*>(raw), "quit", [](int) {});
          return G_SOURCE_CONTINUE;
        },
        app);
  }
}

desktop::RuntimeOptions program_runtime_options() {
  desktop::RuntimeOptions options;
  options.worker_threads = 1;
  return options;
}

void configure_application(desktop::Application& application, std::shared_ptr<shell::AppState> state) {
  auto app = std::make_shared<const DesktopShellApp>(application.handle());
  application.manage(state);

  application.on_command([app, state](const desktop::AppHandle&, desktop::Invocation call, desktop::Responder reply) {
    shell::CommandContext context{app, state};
    bool known = shell::dispatch_command(context, call.command, std::move(call.args),
                                         [reply](shell::CommandResult result) {
                                           if (result) {
                                             reply.resolve(std::move(result).value());
                                           } else {
                                             reply.reject(std::move(result).error());
                                           }
                                         });
    if (!known) reply.reject("Command " + call.command + " not found");
  });

  // Runs once.
  application.on_setup([app, state](const desktop::AppHandle& handle) -> Result<void, std::string> {
    if (auto tray = build_tray(handle, app); !tray) return tray;
    if (!handle.tray_shown()) shell::announce_no_tray();
    auto& runtime = handle.runtime();
    // Every signature asks the system's authentication (polkit) first.
    shell::ApprovalSettings approval;
    approval.presence = std::make_shared<presence::PolkitPresenceVerifier>();
    // Once the agent serves, standard output names the socket it serves.
    shell::start_agent(app, state, shell::AgentExecutors{runtime.executor(), runtime.blocking_executor()},
                       std::move(approval), {}, [](const std::string& socket) { shell::announce_serving(socket); });
    return {};
  });

  application.on_window_event([](const desktop::AppHandle& handle, const desktop::WindowHandle& window,
                                 desktop::WindowEvent& event) {
    auto kind = shell::WindowEventKind::Other;
    if (event.kind() == desktop::WindowEvent::Kind::CloseRequested) kind = shell::WindowEventKind::CloseRequested;
    if (event.kind() == desktop::WindowEvent::Kind::Destroyed) kind = shell::WindowEventKind::Destroyed;
    EventWindowAdapter target(window, event);
    shell::on_window_event(handle.state<shell::AppState>(), kind, target);
  });

  // A page that subscribes after a prompt was emitted (hidden before it
  // loaded, or reloaded) is sent the prompts still waiting.
  application.on_listen([app, state](const desktop::AppHandle&, std::string_view event) {
    shell::on_page_listen(*app, *state, event);
  });
}

}  // namespace vorlind::program
