#include "shell/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/pipe/agent_socket.h"
#include "store/data_directory.h"
#include "store/key_store_opener.h"
#include "tpm/cng_keys.h"

namespace vorlind::shell {

namespace fs = std::filesystem;

namespace {

FatalReport key_store_failure(const StoreError& error) {
  return FatalReport{std::string(kKeyStoreFailure), debug_store_error(error)};
}

// The TPM is opened once more and its keys listed once; the list and any
// listing error are of no use here. The handle is released on every path.
Result<void, FatalReport> probe_tpm_keys() {
  auto provider = open_provider();
  if (!provider) return unexpected(key_store_failure(provider.error()));
  (void)enumerate_tpm_keys(*provider);
  free_cng_handle(*provider);
  return {};
}

// The data folder (the user's unless one is given) exists afterwards; the log
// files are created by the first entry.
Result<std::shared_ptr<ActivityLog>, FatalReport> open_activity_log(const std::optional<fs::path>& given_folder) {
  auto folder = given_folder ? StoreResult<fs::path>(*given_folder) : data_directory();
  if (!folder) {
    return unexpected(FatalReport{std::string(kActivityLogFailure),
                                  debug_custom_error("Other", format_store_error(folder.error()))});
  }
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return unexpected(FatalReport{std::string(kActivityLogFailure), debug_os_error(error.value())});
  return std::make_shared<ActivityLog>(*folder / "activity.jsonl", *folder / "connections.jsonl");
}

// The software store is refused (it exists only for development builds
// elsewhere); the TPM store is opened, which probes the TPM, creates the policy
// anchor and the data folder, refuses a "keys.json" that is not a regular file
// (a directory, a symbolic link, a FIFO that would hang the read, a socket),
// and loads the policy; then the TPM is probed once more.
Result<std::shared_ptr<KeyStore>, FatalReport> open_key_store() {
  if (soft_store_requested(std::getenv("VORLIND_SOFT_STORE"))) {
    return unexpected(key_store_failure(StoreError::other("VORLIND_SOFT_STORE is disabled in production builds")));
  }
  auto store = open_tpm_key_store();
  if (!store) return unexpected(key_store_failure(store.error()));
  if (auto probed = probe_tpm_keys(); !probed) return unexpected(std::move(probed).error());
  return std::shared_ptr<KeyStore>(std::move(store).value());
}

// The agent socket's path; a refused runtime or socket folder is reported on
// standard error, and the agent serves at the fallback path.
platform::AgentSocketPath agent_socket_path() {
  auto socket = platform::choose_agent_socket_path();
  if (socket.refused_runtime_folder) {
    std::cerr << *socket.refused_runtime_folder << "; nothing is put there, the agent serves at " << socket.path
              << std::endl;
  }
  if (socket.refused_folder) {
    std::cerr << "the socket folder " << *socket.refused_folder
              << " is not a private folder of this user; the agent serves at " << socket.path << std::endl;
  }
  return socket;
}

}  // namespace

void warn_if_running_as_root() {
  if (::getuid() == 0 || ::geteuid() == 0) std::cerr << kRunningAsRoot << std::endl;
}

namespace {
void announce(const std::string& line) {
  // SIGPIPE is held back on this thread while it writes (standard output
  // may be a pipe nobody reads any more); one that the write raised is taken
  // before the thread's mask is put back.
  sigset_t pipe_signal;
  sigset_t previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  ::sigpending(&pending);
  const bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  std::size_t done = 0;
  bool broken = false;
  while (done < line.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      broken = written < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  if (broken && !already_pending) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
}  // namespace

void announce_serving(std::string_view socket_path) {
  announce(std::string(kServingLinePrefix) + std::string(socket_path) + "\n");
}

void announce_no_tray() { announce(std::string(kNoTrayLine) + "\n"); }

std::optional<std::string> missing_session_bus() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
  // GLib uses a named address as it stands, even an empty one (no bus then,
  // but none started either).
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return std::nullopt;
  if (set("XDG_RUNTIME_DIR")) {
    std::error_code error;
    if (fs::exists(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "bus", error)) return std::nullopt;
  }
  return std::string(
      "vorlind: no session bus to run on (DBUS_SESSION_BUS_ADDRESS is not set and there is no $XDG_RUNTIME_DIR/bus): "
      "start Vorlind from a terminal or launcher of your desktop session");
}

bool soft_store_requested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

Result<std::shared_ptr<AppState>, FatalReport> start_up(const StartUpSeams& seams) {
  auto state = std::make_shared<AppState>();
  if (seams.key_store) {
    state->key_store = seams.key_store;
  } else {
    auto key_store = open_key_store();
    if (!key_store) return unexpected(std::move(key_store).error());
    state->key_store = std::move(*key_store);
  }
  auto activity_log = open_activity_log(seams.data_folder);
  if (!activity_log) return unexpected(std::move(activity_log).error());
  state->activity_log = std::move(*activity_log);
  if (seams.socket_path) {
    state->pipe_name = *seams.socket_path;
  } else {
    auto socket = agent_socket_path();
    state->pipe_name = std::move(socket.path);
    state->socket_folder = std::move(socket.made_folder);
  }
  return state;
}

std::string debug_os_error(int code) { return IoError::from_errno(code).debug(); }

std::string debug_custom_error(std::string_view kind, std::string_view text) {
  return IoError::custom(std::string(text), std::string(kind)).debug();
}

std::string debug_framework_error(std::string_view text) { return debug_quote(text); }

}  // namespace vorlind::shell
