#pragma once
// Start-up, up to the point where the desktop application takes over: refuses
// the software store, opens the key store on the TPM, creates the activity log,
// the agent status, the prompt maps and the prompt counter, and gathers them
// into AppState. A failure is a FatalReport: the program writes it to standard
// error and ends with exit code 101 before any window or tray icon exists.
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_state.h"
#include "store/store_error.h"
#include "util/result.h"

namespace vorlind::shell {

inline constexpr std::string_view kKeyStoreFailure =
    "failed to open key store (TPM 2.0 or Secure Enclave unavailable; on Linux check /dev/tpmrm0; "
    "unsigned macOS: VORLIND_SOFT_STORE=1)";
inline constexpr std::string_view kActivityLogFailure = "failed to open activity log";
inline constexpr std::string_view kRunFailure = "error while running Vorlind";
inline constexpr int kFatalExitCode = 101;

// One fatal start-up failure: the step's message and the error's debug form.
struct FatalReport {
  std::string message;
  std::string error;
  // The line written to standard error: message, ": ", debug form.
  std::string line() const { return message + ": " + error; }
};

// What the setup step captures, in this order. It releases them when it ends;
// AppState, the agent's callback objects and the agent task keep them alive.
struct SetupValues {
  std::string pipe_name;
  std::shared_ptr<ActivityLog> activity_log;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<PinPrompts> pin_prompts;
  std::shared_ptr<PresencePrompts> presence_prompts;
  std::shared_ptr<PromptIdCounter> prompt_id_counter;
  std::shared_ptr<CurrentStatus> current_status;
};

struct StartedShell {
  std::shared_ptr<AppState> state;
  SetupValues setup;
};

// polkit approves root without asking, so for a program run as root the
// presence check protects nothing; the program says so at start.
inline constexpr std::string_view kRunningAsRoot =
    "running as root: the system's presence check approves root without asking; only each key's PIN protects "
    "its signatures";
// Writes kRunningAsRoot on standard error when the process runs as root.
void warn_if_running_as_root();

// True only for the value "1" exactly: the software store is refused.
bool soft_store_requested(const char* value);

// Opens the key store, the activity log and the shared objects, reading
// VORLIND_SOFT_STORE, VORLIND_TCTI and the user's folders from the environment.
// The first failure ends start-up with its report.
Result<StartedShell, FatalReport> start_up();

// Debug forms of the errors in a fatal report. An OS error shows its code,
// kind and message; an error made from a text shows its kind and the text.
std::string debug_os_error(int code);
std::string debug_custom_error(std::string_view kind, std::string_view text);
// A framework error (a text) as the report shows it.
std::string debug_framework_error(std::string_view text);

}  // namespace vorlind::shell
