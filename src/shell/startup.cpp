#include "shell/startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/pipe/agent_socket.h"
#include "store/data_directory.h"
#include "store/key_store_opener.h"
#include "tpm/cng_keys.h"
#include "util/os_error.h"

namespace vorlind::shell {

namespace fs = std::filesystem;

namespace {

FatalReport key_store_failure(const StoreError& error) {
  return FatalReport{std::string(kKeyStoreFailure), debug_store_error(error)};
}

// The system's message for an error number, without the " (os error N)" tail.
std::string os_message(int code) {
  std::string text = os_error_text(code);
  std::string suffix = " (os error " + std::to_string(code) + ")";
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.resize(text.size() - suffix.size());
  }
  return text;
}

// Step 7: the TPM is opened once more and its keys listed once; the list and
// any listing error are of no use here. The handle is released on every path.
Result<void, FatalReport> probe_tpm_keys() {
  auto provider = open_provider();
  if (!provider) return unexpected(key_store_failure(provider.error()));
  (void)enumerate_tpm_keys(*provider);
  free_cng_handle(*provider);
  return {};
}

// Step 9.
Result<std::shared_ptr<ActivityLog>, FatalReport> open_activity_log() {
  auto folder = data_directory();
  if (!folder) {
    return unexpected(FatalReport{std::string(kActivityLogFailure),
                                  debug_custom_error("Other", format_store_error(folder.error()))});
  }
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return unexpected(FatalReport{std::string(kActivityLogFailure), debug_os_error(error.value())});
  return std::make_shared<ActivityLog>(*folder / "activity.jsonl", *folder / "connections.jsonl");
}

}  // namespace

void warn_if_running_as_root() {
  if (::getuid() == 0 || ::geteuid() == 0) std::cerr << kRunningAsRoot << std::endl;
}

bool soft_store_requested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

Result<StartedShell, FatalReport> start_up() {
  // 1. The software store exists only for development builds elsewhere.
  if (soft_store_requested(std::getenv("VORLIND_SOFT_STORE"))) {
    return unexpected(key_store_failure(StoreError::other("VORLIND_SOFT_STORE is disabled in production builds")));
  }
  // 2. to 6.: probe the TPM, create the policy anchor, create the data folder,
  // refuse a "keys.json" that is not a regular file (a directory, a symbolic
  // link, a FIFO that would hang the read, a socket), fill and load the store.
  auto store = open_tpm_key_store();
  if (!store) return unexpected(key_store_failure(store.error()));
  // 7.
  if (auto probed = probe_tpm_keys(); !probed) return unexpected(std::move(probed).error());
  // 8.
  std::shared_ptr<KeyStore> key_store = std::move(store).value();
  // 9.
  auto activity_log = open_activity_log();
  if (!activity_log) return unexpected(std::move(activity_log).error());
  // 10. to 13.
  auto current_status = std::make_shared<CurrentStatus>();
  std::string pipe_name = platform::default_agent_socket_path();
  auto pin_prompts = std::make_shared<PinPrompts>();
  auto presence_prompts = std::make_shared<PresencePrompts>();
  auto prompt_id_counter = std::make_shared<PromptIdCounter>();

  auto state = std::make_shared<AppState>();
  state->pipe_name = pipe_name;
  state->key_store = key_store;
  state->activity_log = *activity_log;
  state->current_status = current_status;
  state->pin_prompts = pin_prompts;
  state->presence_prompts = presence_prompts;

  SetupValues setup{std::move(pipe_name), std::move(*activity_log), std::move(key_store), std::move(pin_prompts),
                    std::move(presence_prompts), std::move(prompt_id_counter), std::move(current_status)};
  return StartedShell{std::move(state), std::move(setup)};
}

std::string_view io_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EBUSY: return "ResourceBusy";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EADDRINUSE: return "AddrInUse";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

std::string debug_os_error(int code) {
  return "Os { code: " + std::to_string(code) + ", kind: " + std::string(io_error_kind(code)) +
         ", message: " + debug_quote(os_message(code)) + " }";
}

std::string debug_custom_error(std::string_view kind, std::string_view text) {
  return "Custom { kind: " + std::string(kind) + ", error: " + debug_quote(text) + " }";
}

std::string debug_framework_error(std::string_view text) { return debug_quote(text); }

}  // namespace vorlind::shell
