#pragma once
// Start-up, up to the point where the desktop application takes over: refuses
// the software store, opens the key store on the TPM, creates the activity log,
// the agent status, the prompt maps and the prompt counter, and gathers them
// into the one AppState. A failure is a FatalReport: the program writes it to standard
// error and ends with exit code 101 before any window or tray icon exists.
#include <filesystem>
#include <memory>
#include <optional>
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

// What a caller other than the program may choose in place of start-up's own
// choice. The program passes none; the test harness and the benchmarks pass
// what they need.
struct StartUpSeams {
  // Used as it is instead of the TPM key store (the software store check and
  // the TPM are then left alone).
  std::shared_ptr<KeyStore> key_store;
  // Instead of the user's data folder; created when absent.
  std::optional<std::filesystem::path> data_folder;
  // Instead of the agent socket path chosen for this user.
  std::optional<std::string> socket_path;
};

// polkit approves root without asking, so for a program run as root the
// presence check protects nothing; the program says so at start.
inline constexpr std::string_view kRunningAsRoot =
    "running as root: the system's presence check approves root without asking; only each key's PIN protects "
    "its signatures";
// Writes kRunningAsRoot on standard error when the process runs as root.
void warn_if_running_as_root();

// What the program writes on standard output once its agent serves: this,
// the socket path, a line end. Whoever started the program (scripts/run)
// learns from it the path that really serves instead of working one out.
inline constexpr std::string_view kServingLinePrefix = "vorlind: SSH agent serving at ";
// Writes that line on standard output. A reader that has gone away does not
// end the program.
void announce_serving(std::string_view socket_path);

// What the program writes on standard output, before its serving line, when
// nothing on the desktop shows its tray item: a window closed then comes
// back only when the program is started again (which shows the running
// one's window).
inline constexpr std::string_view kNoTrayLine =
    "vorlind: this desktop shows no tray: once the window is closed, start Vorlind again to bring it back";
void announce_no_tray();

// Why a program started on a desktop (DISPLAY or WAYLAND_DISPLAY set) finds
// no session bus to meet later starts on, if it does not: neither
// DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus names one. GLib would
// then start a bus of its own (dbus-launch, on X11) or go without one, and
// either way a later start from the desktop, on the desktop's bus, can never
// find this one. Without a display nothing is said: the program ends at its
// window anyway.
std::optional<std::string> missing_session_bus();

// True only for the value "1" exactly: the software store is refused.
bool soft_store_requested(const char* value);

// Opens the key store, the activity log and the shared objects, reading
// VORLIND_SOFT_STORE, VORLIND_TCTI and the user's folders from the environment
// for what `seams` does not give. The first failure ends start-up with its
// report.
Result<std::shared_ptr<AppState>, FatalReport> start_up(const StartUpSeams& seams = {});

// Debug forms of the errors in a fatal report. An OS error shows its code,
// kind and message; an error made from a text shows its kind and the text.
std::string debug_os_error(int code);
std::string debug_custom_error(std::string_view kind, std::string_view text);
// A framework error (a text) as the report shows it.
std::string debug_framework_error(std::string_view text);

}  // namespace vorlind::shell
