#include "platform/pipe/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vorlind::platform {

std::optional<PeerCredentials> peer_credentials(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<std::uint32_t>(credentials.pid), static_cast<std::uint32_t>(credentials.uid)};
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace vorlind::platform
