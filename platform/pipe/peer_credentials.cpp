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

PeerInput peek_peer_input(int socket_fd) {
  pollfd state{socket_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return PeerInput::HungUp;
  // POLLHUP needs both directions shut: for a Unix stream socket, the peer
  // closed it. Unread bytes do not matter then: no reply can reach it.
  if ((state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerInput::HungUp;
  if ((state.revents & POLLIN) == 0) return PeerInput::Nothing;
  char byte;
  ssize_t got;
  do {
    got = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return PeerInput::Data;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerInput::Nothing;
  return PeerInput::HungUp;  // the end of the stream, or an error
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace vorlind::platform
