#pragma once
// One agent protocol session: the request loop over a connected byte stream
// (4-byte big-endian length, then the body; one reply per request) and the
// handling of the identities, sign and session-bind requests.
#include <algorithm>
#include <array>
#include <atomic>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/agent_records.h"
#include "agent/approval_gate.h"
#include "agent/destination.h"
#include "platform/pipe/peer_credentials.h"
#include "sshwire/wire.h"
#include "store/key_store.h"

namespace vorlind {

// Agent protocol message numbers.
namespace agent_message {
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kSuccess = 6;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
inline constexpr std::uint8_t kExtension = 27;
inline constexpr std::uint8_t kExtensionFailure = 28;
}  // namespace agent_message

inline constexpr std::string_view kSessionBindExtension = "session-bind@openssh.com";
inline constexpr std::size_t kMaxRequestBody = 262144;

// Framing deadlines; tests shorten them.
struct SessionLimits {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// What every session of the agent shares besides the key store and hooks.
struct SessionOptions {
  asio::any_io_executor blocking;  // runs request_approval and sign
  SessionLimits limits;
  ApprovalGate* gate = &process_approval_gate();
};

// The protocol state of one connection and the handling of one request body.
class AgentSession {
 public:
  AgentSession(std::shared_ptr<KeyStore> store, std::shared_ptr<AgentHooks> hooks, ClientIdentity client,
               SessionOptions options);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // The reply body for a request body of 1 to 262,144 bytes. Never throws
  // for bad input: malformed requests get a failure reply. `client_gone` is
  // stopped when the client hangs up: a pending approval then counts as
  // denied and nothing is signed.
  asio::awaitable<Bytes> handle_request(ByteView body, std::stop_token client_gone = {});

  const std::vector<SessionBind>& session_binds() const { return session_binds_; }
  const SessionOptions& options() const { return options_; }

 private:
  Bytes handle_identities();
  asio::awaitable<Bytes> handle_sign(ByteView body, std::stop_token client_gone);
  Bytes handle_extension(ByteView body);
  void record(std::string_view kind, std::string result, const KeyMeta* key);

  std::shared_ptr<KeyStore> store_;
  std::shared_ptr<AgentHooks> hooks_;
  ClientIdentity client_;
  SessionOptions options_;
  std::vector<SessionBind> session_binds_;
  // A session bind was refused on this connection: where its signatures go
  // is unknown from then on (a forwarding hop that could not bind looks
  // direct), so strict keys sign nothing more here.
  bool bind_failed_ = false;
  // Cleared when the session ends, so an approved task makes no signature
  // that nobody would receive.
  std::shared_ptr<std::atomic<bool>> alive_;
};

namespace detail {

// A lazily checked deadline: setting it is a plain store; a watcher wakes at
// most once per period and closes the stream once a set deadline has passed.
struct SessionDeadline {
  explicit SessionDeadline(asio::any_io_executor executor) : timer(std::move(executor)) {}
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer;
  Clock::time_point at = Clock::time_point::max();  // max: no deadline (handling)
  Clock::duration period{};
  bool finished = false;
};

// Ends the watcher when the session's frame unwinds.
struct DeadlineStop {
  explicit DeadlineStop(SessionDeadline& watched) : deadline(watched) {}
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;
  ~DeadlineStop() {
    deadline.finished = true;
    deadline.timer.cancel();
  }
  SessionDeadline& deadline;
};

asio::awaitable<void> watch_deadline(std::shared_ptr<SessionDeadline> deadline, std::function<void()> expire);

// 4-byte big-endian length followed by the body.
Bytes frame_reply(const Bytes& body);

// Wake-ups of hang-up watches in this process that looked at a connection;
// tests count them to see that a watch never spins.
std::uint64_t hang_up_watch_wakeups();
void count_hang_up_watch_wakeup();

// Watches the connection while a sign request is handled (its prompt may be
// up for a long time) and stops `client_gone` once the client has hung up.
// Nothing is read: data the client sends early (its next request) stays for
// the request loop. What counts as a hang-up (platform::PeerInput::HungUp):
// the end of the stream with no unread data before it (the client closed
// its end or shut down its sending side), or a connection that the client
// closed, or that failed, with data unread. While nothing has come the watch
// waits for the connection to become readable; once data has come it waits
// only for the connection to close or fail (waiting for readability again
// would wake at once, for ever). So a watch wakes once for early data and
// once for the hang-up, and a client that sent its next request and then
// only shut down its sending side is still served: it can read the reply,
// and the end of its stream comes after that request. Runs on the stream's
// executor; touches the stream only until finish().
template <typename Stream>
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch<Stream>> {
 public:
  HangUpWatch(Stream& stream, std::stop_source client_gone) : stream_(stream), client_gone_(std::move(client_gone)) {}

  void arm() { wait(Stream::wait_read); }

  void finish() {
    finished_ = true;
    cancel_.emit(asio::cancellation_type::all);
  }

 private:
  // A wait on a connection that is already ready completes at once, so
  // nothing that came before the wait is missed.
  void wait(typename Stream::wait_type what) {
    stream_.async_wait(what, asio::bind_cancellation_slot(
                                 cancel_.slot(), [self = this->shared_from_this(), what](const asio::error_code& error) {
                                   if (error || self->finished_) return;
                                   count_hang_up_watch_wakeup();
                                   self->woke(what);
                                 }));
  }

  void woke(typename Stream::wait_type what) {
    if (what == Stream::wait_error) {  // closed or failed
      client_gone_.request_stop();
      return;
    }
    switch (platform::peek_peer_input(stream_.native_handle())) {
      case platform::PeerInput::HungUp:
        client_gone_.request_stop();
        return;
      case platform::PeerInput::Data:
        wait(Stream::wait_error);
        return;
      case platform::PeerInput::Nothing:
        wait(Stream::wait_read);
        return;
    }
  }

  Stream& stream_;
  std::stop_source client_gone_;
  asio::cancellation_signal cancel_;
  bool finished_ = false;
};

// Finishes a watch (if any) when the request's handling ends, however it ends.
template <typename Stream>
struct HangUpWatchScope {
  std::shared_ptr<HangUpWatch<Stream>> watch;
  HangUpWatchScope() = default;
  HangUpWatchScope(const HangUpWatchScope&) = delete;
  HangUpWatchScope& operator=(const HangUpWatchScope&) = delete;
  ~HangUpWatchScope() {
    if (watch) watch->finish();
  }
};

}  // namespace detail

// Serves one connection until it ends, then closes the stream. Stream is an
// Asio stream socket (close(error_code&), async_wait, native_handle); its
// executor must not run two of the session's handlers at once (a strand or a
// one-thread context).
template <typename Stream>
asio::awaitable<void> handle_agent_connection(Stream stream, std::shared_ptr<KeyStore> store,
                                              std::shared_ptr<AgentHooks> hooks, ClientIdentity client,
                                              SessionOptions options) {
  using Clock = std::chrono::steady_clock;
  const SessionLimits limits = options.limits;
  AgentSession session(std::move(store), std::move(hooks), std::move(client), std::move(options));
  auto deadline = std::make_shared<detail::SessionDeadline>(stream.get_executor());
  deadline->period = std::min(limits.read_timeout, limits.write_timeout);
  deadline->at = Clock::now() + limits.read_timeout;
  asio::co_spawn(stream.get_executor(),
                 detail::watch_deadline(deadline,
                                        [&stream] {
                                          asio::error_code ignored;
                                          stream.close(ignored);
                                        }),
                 asio::detached);

  // However the loop ends (an exception included), the watcher must stop
  // before this frame and its stream are gone.
  detail::DeadlineStop stop_watcher{*deadline};
  asio::error_code error;
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> body;
  for (;;) {
    deadline->at = Clock::now() + limits.read_timeout;
    co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0 || length > kMaxRequestBody) break;
    body.resize(length);
    deadline->at = Clock::now() + limits.read_timeout;
    co_await asio::async_read(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;

    deadline->at = Clock::time_point::max();
    Bytes reply;
    try {
      // A sign request may wait long for the user: watch for the client
      // hanging up meanwhile.
      std::stop_source client_gone;
      detail::HangUpWatchScope<Stream> watching;
      if (body[0] == agent_message::kSignRequest) {
        watching.watch = std::make_shared<detail::HangUpWatch<Stream>>(stream, client_gone);
        watching.watch->arm();
      }
      reply = detail::frame_reply(co_await session.handle_request(body, client_gone.get_token()));
    } catch (...) {
      break;  // out of memory and the like: end the session, never the agent
    }

    deadline->at = Clock::now() + limits.write_timeout;
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  stream.close(error);
}

}  // namespace vorlind
