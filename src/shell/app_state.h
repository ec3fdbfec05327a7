#pragma once
// The shell's shared objects: created once by start-up, shared by reference
// counting, each behind its own lock, alive until the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_records.h"
#include "platform/pipe/agent_socket.h"
#include "shell/activity_files.h"
#include "shell/activity_folding.h"
#include "shell/reply_channel.h"
#include "store/key_store.h"

namespace vorlind::shell {

// The two activity logs. Creating one touches no file.
struct ActivityLog {
  ActivityLog(std::filesystem::path activity, std::filesystem::path connections)
      : activity_path(std::move(activity)), connections_path(std::move(connections)) {}

  std::filesystem::path activity_path;     // data directory + "activity.jsonl"
  std::filesystem::path connections_path;  // data directory + "connections.jsonl"
  // The monotonic clock of the throttle; tests replace it to move time on.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = [] {
    return std::chrono::steady_clock::now();
  };
  // When the last throttled line was let through (monotonic).
  std::mutex throttle_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_throttled;
  // Routine entries held back under a flood (on the same monotonic clock);
  // its lock is taken last (inside the hooks' own lock at most) and never
  // together with throttle_mutex or file_lock.
  ActivityFolding folding;
  // Held by the writers of the two logs (appending, rotating, clearing), each
  // time only for that one change; never together with throttle_mutex.
  // Readers take no lock: they open the files between two settled counts of
  // `moves` (activity_files.h).
  std::mutex file_lock;
  LogMoves moves;
  // The live files, kept open between lines; used under file_lock.
  LogAppender activity_file{activity_path};
  LogAppender connections_file{connections_path};
  // Where tests stop get_activity and get_connections in the middle of a read.
  LogReadPauses read_pauses;
};

// The last status the agent published; starts as Error "starting".
struct CurrentStatus {
  std::mutex mutex;
  AgentStatus status = AgentStatus::error("starting");
};

template <typename Sender>
struct PromptMap {
  std::mutex mutex;
  std::map<std::uint64_t, Sender> entries;
};
// A PIN prompt still waiting: the sender that answers it and the "pin-prompt"
// payload the page was sent, kept so that a page that subscribes later (one
// that was hidden before it loaded, or reloaded) can be shown it again.
struct PinPrompt {
  PinSender sender;
  nlohmann::ordered_json payload;

  explicit PinPrompt(PinSender sender, nlohmann::ordered_json payload = nullptr)
      : sender(std::move(sender)), payload(std::move(payload)) {}
  bool send(PinReply reply) { return sender.send(std::move(reply)); }
};

using PinPrompts = PromptMap<PinPrompt>;
using PresencePrompts = PromptMap<PresenceSender>;

// Prompt ids: incremented before use, so the first is 1.
struct PromptIdCounter {
  std::mutex mutex;
  std::uint64_t value = 0;
  std::uint64_t next() {
    std::lock_guard lock(mutex);
    return ++value;
  }
};

// The process-wide policy-operation lock. A C++ mutex cannot be poisoned, so
// "poisoned" means: an exception escaped while it was held. From then on every
// guarded command refuses to run.
struct PolicyLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

// The shell's shared objects, made once by start-up and handed to every
// command, to the agent's callback objects and to the window-event handler.
// Tests fill in what they need; the rest starts empty.
struct AppState {
  std::string pipe_name;  // the agent socket path
  // The fresh folder start-up made for the socket, if it made one; it goes
  // at an orderly end.
  std::shared_ptr<platform::MadeSocketFolder> socket_folder;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<ActivityLog> activity_log;
  std::shared_ptr<CurrentStatus> current_status = std::make_shared<CurrentStatus>();
  std::shared_ptr<PinPrompts> pin_prompts = std::make_shared<PinPrompts>();
  // Always empty on this platform, and submit_presence always answers that
  // the prompt has expired: polkit asks the user itself, through the
  // desktop's own authentication agent, so the page never shows a presence
  // prompt. The map and the command keep the page's interface whole.
  std::shared_ptr<PresencePrompts> presence_prompts = std::make_shared<PresencePrompts>();
  std::shared_ptr<PromptIdCounter> prompt_ids = std::make_shared<PromptIdCounter>();
  std::shared_ptr<PolicyLock> policy_lock = std::make_shared<PolicyLock>();
};

}  // namespace vorlind::shell
