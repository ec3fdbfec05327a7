#include "platform/pipe/peer_credentials.h"

#include <cerrno>
#include <poll.h>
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

bool peer_has_hung_up(int socket_fd) {
  pollfd state{socket_fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLRDHUP alone is a peer that stopped sending; POLLHUP needs both sides
  // shut (for a Unix stream socket: the peer closed it).
  return ready > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace vorlind::platform
