// Vorlind: the SSH agent in the tray. Start-up opens the key store and the
// shared objects (shell/startup.h), builds the application context on its own
// thread, then hands the main thread to the desktop event loop for the life of
// the process.
#include <chrono>
#include <iostream>

#include "config/context/context_thread.h"
#include "desktop/program_setup.h"
#include "platform/desktop/context_adapter.h"
#include "shell/startup.h"
#include "shell/tray_menu.h"

namespace {

[[noreturn]] void fail(const vorlind::shell::FatalReport& report) {
  std::cerr << report.line() << std::endl;
  vorlind::shell::end_process_now(vorlind::shell::kFatalExitCode);
}

}  // namespace

int main() {
  using namespace vorlind;
  shell::warn_if_running_as_root();

  // Steps 1 to 13.
  auto started = shell::start_up();
  if (!started) fail(started.error());

  // 15. The generated context, on a thread with an 8 MiB stack, joined at once.
  auto context = build_context_on_thread(embedded_assets());
  if (!context) {
    std::cerr << context.error().report() << std::endl;
    shell::end_process_now(shell::kFatalExitCode);
  }

  // 14 and 16. The application over that context, configured, then the loop.
  desktop::Application application(desktop::desktop_config_from(*context), program::program_runtime_options());
  program::configure_application(application, std::move(started).value());
  auto ran = application.run();
  if (!ran) fail(shell::FatalReport{std::string(shell::kRunFailure), shell::debug_framework_error(ran.error())});

  // The loop has ended with the requested code. Work in flight gets a moment
  // to finish; threads still waiting (a PIN prompt waits up to two minutes)
  // end with the process instead of holding it up.
  application.handle().runtime().shutdown(std::chrono::milliseconds(500));
  shell::end_process_now(ran.value());
}
