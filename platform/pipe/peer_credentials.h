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

// True when the peer has closed its end of the connection (or the socket is
// in error). A peer that only shut down its sending side is still there: it
// may be waiting for a reply.
bool peer_has_hung_up(int socket_fd);

// The user the agent itself runs as (effective uid).
std::uint32_t current_user_id();

}  // namespace vorlind::platform
