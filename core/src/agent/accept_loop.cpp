#include "agent/accept_loop.h"

#include <asio/redirect_error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/client_identification.h"
#include "platform/pipe/agent_socket.h"
#include "util/os_error.h"

namespace vorlind {
namespace {

using asio::local::stream_protocol;

asio::awaitable<void> pause(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Accept failures that come back at once while the cause lasts; the listener
// stays ours and we try again after a pause.
bool is_resource_exhaustion(const asio::error_code& error) {
  const int code = error.value();
  return error.category() == asio::system_category() &&
         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

// A client that went away before we took it from the queue is not a failure.
bool is_client_gone(const asio::error_code& error) {
  const int code = error.value();
  return error.category() == asio::system_category() &&
         (code == ECONNABORTED || code == EPROTO || code == EINTR || code == EAGAIN);
}

}  // namespace

asio::awaitable<void> agent_accept_loop(std::string socket_path, std::shared_ptr<KeyStore> store,
                                        std::shared_ptr<AgentHooks> hooks,
                                        std::shared_ptr<AgentStatusSink> status_sink, AcceptLoopOptions options) {
  auto executor = co_await asio::this_coro::executor;
  if (!options.processes) options.processes = std::make_shared<platform::ProcfsProcessInfo>();
  auto limit = std::make_shared<ConnectionLimit>(options.max_connections);

  // The sink hears of changes only: a retry that finds the path still busy
  // (or failing alike) publishes nothing.
  std::optional<AgentStatus> published;
  auto publish = [&](AgentStatus status) {
    if (published == status) return;
    published = status;
    status_sink->publish_status(std::move(status));
  };

  for (;;) {
    auto listening = platform::listen_agent_socket(socket_path);
    if (!listening.ok()) {
      if (listening.error().kind == platform::ListenFailureKind::Busy) {
        publish(AgentStatus::pipe_busy(socket_path));
      } else {
        publish(AgentStatus::error(listening.error().text));
      }
      co_await pause(options.retry_delay);
      continue;
    }
    platform::SocketPathOwnership ownership = std::move(listening->ownership);
    stream_protocol::acceptor acceptor(executor);
    asio::error_code error;
    acceptor.assign(stream_protocol(), listening->fd, error);
    if (error) {
      ::close(listening->fd);
      publish(AgentStatus::error(os_error_text(error.value())));
      co_await pause(options.retry_delay);
      continue;
    }
    publish(AgentStatus::running(socket_path));

    auto backoff = options.accept_backoff;
    bool reported_exhaustion = false;
    for (;;) {
      asio::error_code accept_error;
      co_await acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, accept_error));
      // Accepted close-on-exec from the start: a program started meanwhile
      // (the page's web process, say) must never hold a client's connection,
      // or the client would not see the agent close it.
      int accepted = -1;
      if (!accept_error) {
        accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) accept_error = asio::error_code(errno, asio::system_category());
      }
      if (accept_error) {
        if (is_client_gone(accept_error)) continue;
        // Report once, keep the socket (closing it would let another
        // process take the path) and pause instead of spinning.
        if (is_resource_exhaustion(accept_error)) {
          if (!reported_exhaustion) {
            publish(AgentStatus::error(os_error_text(accept_error.value())));
            reported_exhaustion = true;
          }
          co_await pause(backoff);
          backoff = std::min(backoff * 2, options.max_accept_backoff);
          continue;
        }
        publish(AgentStatus::error(os_error_text(accept_error.value())));
        break;  // close the listener and take the path again
      }
      if (reported_exhaustion) {
        publish(AgentStatus::running(socket_path));
        reported_exhaustion = false;
      }
      backoff = options.accept_backoff;

      auto slot = limit->try_acquire();
      if (!slot) {
        ::close(accepted);  // the 33rd client: closed before any reply
        continue;
      }
      stream_protocol::socket socket(asio::make_strand(executor));
      socket.assign(stream_protocol(), accepted, accept_error);
      if (accept_error) {
        ::close(accepted);
        continue;
      }
      auto socket_executor = socket.get_executor();
      asio::co_spawn(socket_executor,
                     identify_pipe_client(std::move(socket), hooks, std::move(*slot), store, options.session,
                                          options.processes),
                     asio::detached);
    }
    acceptor.close(error);
    ownership.release();
    co_await pause(options.accept_backoff);
  }
}

}  // namespace vorlind
