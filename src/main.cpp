// Vorlind: the SSH agent in the tray. A start while the program already runs
// hands over to it. Start-up opens the key store and the
// shared objects (shell/startup.h), builds the application context on its own
// thread, then hands the main thread to the desktop event loop for the life of
// the process.
#include <malloc.h>
#include <sys/prctl.h>

#include <chrono>
#include <iostream>

#include "config/context/context_thread.h"
#include "desktop/program_setup.h"
#include "platform/desktop/context_adapter.h"
#include "platform/desktop/single_instance.h"
#include "shell/shell_hooks.h"
#include "shell/startup.h"
#include "shell/tray_menu.h"
#include "util/app_identity.h"

namespace {

[[noreturn]] void fail(const vorlind::shell::FatalReport& report) {
  std::cerr << report.line() << std::endl;
  vorlind::shell::end_process_now(vorlind::shell::kFatalExitCode);
}

}  // namespace

int main() {
  using namespace vorlind;
  // glibc gives each thread that allocates its own malloc arena, up to eight
  // per core, and keeps what is freed in each of them for that thread's
  // reuse. This process has dozens of threads (the agent's workers, the
  // pool that reads the logs, the toolkit's and the web view's), so with
  // the Activity view open every burst of reads left memory behind in
  // another arena and the process grew for hours. Two arenas are shared by
  // all threads; set before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  shell::warn_if_running_as_root();

  // PINs pass through this process: it leaves no core file and other
  // processes of the user cannot trace it or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // A bus that GLib would start for this program alone is one that no later
  // start from the desktop looks on: stop instead, saying why.
  if (auto missing = shell::missing_session_bus()) {
    std::cerr << *missing << std::endl;
    shell::end_process_now(1);
  }

  // One program per desktop session: a later start hands over to the first
  // (which shows its window) before it opens anything, since the key store
  // admits one writer. Without a session bus every start runs on.
  desktop::SingleInstance instance{std::string(kAppIdentifier)};
  if (instance.role() == desktop::SingleInstance::Role::HandedOver) {
    std::cerr << "vorlind: already running in this session; its window is shown" << std::endl;
    shell::end_process_now(0);
  }
  if (instance.role() == desktop::SingleInstance::Role::NoAnswer) {
    std::cerr << "vorlind: already running in this session, but it does not answer: " << instance.detail()
              << std::endl;
    shell::end_process_now(1);
  }

  // The key store, the activity log and the shared objects; a failure ends
  // the process with its report before any window exists.
  auto started = shell::start_up();
  if (!started) fail(started.error());
  const auto socket_folder = started.value()->socket_folder;
  const auto activity_log = started.value()->activity_log;

  // The generated context, built on a thread with an 8 MiB stack and joined
  // at once.
  auto context = build_context_on_thread(embedded_assets());
  if (!context) {
    std::cerr << context.error().report() << std::endl;
    shell::end_process_now(shell::kFatalExitCode);
  }

  // The application over that context, configured, then its loop for the
  // life of the process.
  desktop::Application application(program::program_desktop_config(desktop::desktop_config_from(*context)),
                                   program::program_runtime_options());
  program::configure_application(application, std::move(started).value());
  program::show_window_on_activate(instance, application);
  program::quit_on_end_signals(application);
  auto ran = application.run();
  if (!ran) fail(shell::FatalReport{std::string(shell::kRunFailure), shell::debug_framework_error(ran.error())});

  // The loop has ended with the requested code. Work in flight gets a moment
  // to finish; threads still waiting (a PIN prompt waits up to two minutes)
  // end with the process instead of holding it up.
  application.handle().runtime().shutdown(std::chrono::milliseconds(500));
  // Counts of routine entries folded under a flood are not lost with the
  // process: their lines are written now, due or not.
  shell::write_pending_folds(*activity_log);
  // A socket folder made for this run alone is not left behind empty.
  if (socket_folder) socket_folder->remove();
  shell::end_process_now(ran.value());
}
