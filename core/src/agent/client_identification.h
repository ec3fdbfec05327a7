#pragma once
// Who is at the other end of an agent connection: the peer process must run
// as the agent's own user; the requesting program is the nearest ancestor,
// parent first, that has a display name.
#include <asio/awaitable.hpp>
#include <atomic>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_hooks.h"
#include "agent/agent_session.h"
#include "platform/pipe/process_info.h"
#include "store/key_store.h"

namespace vorlind {

inline constexpr int kMaxAncestors = 12;
inline constexpr std::string_view kUnidentifiedConnectionPeer = "unidentified connection peer";

// The parent's id when it is at least 2 and not the process itself.
std::optional<std::uint32_t> parent_process_id(const platform::ProcessInfo& processes, std::uint32_t pid);

// The image path of the first of at most 12 ancestors, starting at the
// parent, whose client_display_name exists; absent on a cycle, a missing
// parent or after 12 ancestors.
std::optional<std::string> find_requester(const platform::ProcessInfo& processes, std::uint32_t pid);

// The same-user check for a peer (uid as the socket reports it; the process
// must still exist and run as that user), then the identity. Absent when the
// client must be refused.
std::optional<ClientIdentity> identify_client(const platform::ProcessInfo& processes, std::uint32_t peer_pid,
                                              std::uint32_t peer_uid, std::uint32_t agent_uid);

// The event of a refused connection: kind "connection", client
// "unidentified connection peer", result "rejected-client-identity", nothing else.
ActivityEvent rejected_connection_event();

// One connection slot of the accept loop; returned when destroyed.
class ConnectionLimit;
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  std::shared_ptr<ConnectionLimit> limit_;
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  explicit ConnectionLimit(std::size_t permits) : available_(permits) {}
  // A slot without waiting, or nothing when every slot is taken.
  std::optional<ConnectionSlot> try_acquire();
  std::size_t available() const { return available_.load(); }

 private:
  friend class ConnectionSlot;
  std::atomic<std::size_t> available_;
};

// Identifies the peer of a connected socket and serves it, or refuses it
// with one "connection" event and no reply. The slot is given back when done.
asio::awaitable<void> identify_pipe_client(asio::local::stream_protocol::socket socket,
                                           std::shared_ptr<AgentHooks> hooks, ConnectionSlot slot,
                                           std::shared_ptr<KeyStore> store, SessionOptions options,
                                           std::shared_ptr<const platform::ProcessInfo> processes);

}  // namespace vorlind
