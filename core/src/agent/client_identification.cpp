/*
 * Identifies the peer of an agent socket and passes it to a session. identify_pipe_client reads
 * the socket's peer credentials and calls identify_client for the same-user and still-running
 * checks, which in turn uses find_requester to climb the parent chain through parent_process_id
 * until client_display_name accepts an image path. ConnectionLimit hands out ConnectionSlot
 * objects from an atomic counter, and each slot adds one back when destroyed or overwritten. A
 * slot held by the connection coroutine's frame therefore bounds the number of concurrent
 * connections.
 */
#include "agent/client_identification.h"

#include <set>

#include "agent/client_naming.h"
#include "platform/pipe/peer_credentials.h"

namespace vorlind {

std::optional<std::uint32_t> parent_process_id(const platform::ProcessInfo& processes, std::uint32_t pid) {
  auto parent = processes.parent_pid(pid);
  // Parents 0 and 1 end the walk, as does a process reported as its own parent, so the walk cannot
  // stay on one pid.
  if (!parent || *parent < 2 || *parent == pid) return std::nullopt;
  return parent;
}

std::optional<std::string> find_requester(const platform::ProcessInfo& processes, std::uint32_t pid) {
  auto current = parent_process_id(processes, pid);
  // visited stops longer cycles: in 300 -> 200 -> 300, the second insert of 300 fails and no
  // requester is reported.
  std::set<std::uint32_t> visited;
  // At most kMaxAncestors (12) ancestors are examined; a deeper chain yields no requester.
  for (int step = 0; current && step < kMaxAncestors; ++step) {
    if (!visited.insert(*current).second) return std::nullopt;  // a cycle
    // Shells and other intermediaries have no display name, so the walk passes over them; the raw
    // image path is returned, not the display name.
    if (auto path = processes.image_path(*current); path && client_display_name(*path)) return path;
    current = parent_process_id(processes, *current);
  }
  return std::nullopt;
}

std::optional<ClientIdentity> identify_client(const platform::ProcessInfo& processes, std::uint32_t peer_pid,
                                              std::uint32_t peer_uid, std::uint32_t agent_uid) {
  // A zero pid or a socket uid other than the agent's is refused before any process lookup.
  if (peer_pid == 0 || peer_uid != agent_uid) return std::nullopt;
  // The process must still be there, as the same user: a pid that has gone
  // (or been reused by another user) is refused.
  auto process_uid = processes.user_id(peer_pid);
  if (!process_uid || *process_uid != agent_uid) return std::nullopt;
  ClientIdentity identity;
  identity.pid = peer_pid;
  // executable and requester may each be absent; only the user checks decide refusal.
  identity.executable = processes.image_path(peer_pid);
  identity.requester = find_requester(processes, peer_pid);
  return identity;
}

ActivityEvent rejected_connection_event() {
  ActivityEvent event;
  event.kind = "connection";
  event.client = std::string(kUnidentifiedConnectionPeer);
  event.result = activity_result::kRejectedClientIdentity;
  return event;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The slot this one held is given back before the other's is taken, so the count stays exact;
    // the moved-from shared_ptr is null, so the other's destructor adds nothing.
    if (limit_) limit_->available_.fetch_add(1);
    limit_ = std::move(other.limit_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (limit_) limit_->available_.fetch_add(1);
}

std::optional<ConnectionSlot> ConnectionLimit::try_acquire() {
  std::size_t available = available_.load();
  while (available > 0) {
    // On failure compare_exchange_weak reloads available (including spurious failures), so the
    // retry uses the fresh count and the counter never goes below zero; the slot shares ownership
    // of the limit, so the counter lives as long as any slot.
    if (available_.compare_exchange_weak(available, available - 1)) return ConnectionSlot(shared_from_this());
  }
  return std::nullopt;
}

asio::awaitable<void> identify_pipe_client(asio::local::stream_protocol::socket socket,
                                           std::shared_ptr<AgentHooks> hooks, ConnectionSlot slot,
                                           std::shared_ptr<KeyStore> store, SessionOptions options,
                                           std::shared_ptr<const platform::ProcessInfo> processes) {
  std::optional<ClientIdentity> identity;
  // Without peer credentials, identity stays empty and the connection is refused like one that
  // failed the checks.
  if (auto peer = platform::peer_credentials(socket.native_handle())) {
    identity = identify_client(*processes, peer->pid, peer->uid, platform::current_user_id());
  }
  if (!identity) {
    hooks->record_activity(rejected_connection_event());
    asio::error_code ignored;
    socket.close(ignored);
    co_return;  // the slot goes back with this frame
  }
  // Built outside the co_await expression (GCC 12 mishandles class-type
  // temporaries inside one).
  auto session = handle_agent_connection(std::move(socket), std::move(store), std::move(hooks),
                                         std::move(*identity), std::move(options));
  // slot stays in this frame while the session runs, so it is given back only after the session
  // has finished.
  co_await std::move(session);
}

}  // namespace vorlind
