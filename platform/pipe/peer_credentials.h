#pragma once
// Who is at the other end of a connected Unix-domain socket (SO_PEERCRED):
// the process id and user id the kernel recorded when the peer connected.
#include <cstdint>
#include <optional>

namespace vorlind::platform {

struct PeerCredentials {
  std::uint32_t pid = 0;  // 0 when the peer lives in a pid namespace we cannot see
  std::uint32_t uid = 0;
};

std::optional<PeerCredentials> peer_credentials(int socket_fd);

// What the peer has sent that is still unread, found without reading it.
enum class PeerInput {
  Nothing,  // nothing yet
  Data,     // bytes to read (a client's next request, say)
  // The end of the stream with nothing left before it (the peer closed its
  // end or shut down its sending side), or a connection the peer closed, or
  // that failed, with bytes still unread: the peer sends nothing more, or
  // can receive nothing more.
  HungUp,
};
PeerInput peek_peer_input(int socket_fd);

// The user the agent itself runs as (effective uid).
std::uint32_t current_user_id();

}  // namespace vorlind::platform
