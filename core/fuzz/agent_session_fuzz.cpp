// One framed agent request per run, served by a real session over a socket
// pair with the software key store and a hook that denies every prompt.
// "@K0" / "@K1" in the input stand for the public blob of the advisory /
// strict key as an SSH string (length and bytes), so sign requests can reach
// the approval path.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/agent_session.h"
#include "tests/support/soft_key_store.h"

namespace {

using namespace vorlind;

class DenyingHooks : public AgentHooks {
 public:
  ApprovalOutcome request_approval(const KeyMeta&, const ClientIdentity&, const SignDataInfo& request,
                                   std::stop_token) override {
    (void)describe_sign_request(request);
    return ApprovalOutcome::denied();
  }
  void record_activity(ActivityEvent) override {}
};

struct Fixture {
  Fixture() {
    advisory = store->add_key({.name = "fuzz"});
    strict = store->add_key({.name = "strict", .mode = DestinationMode::Strict, .pinned_host_keys = {"SHA256:x"}});
  }
  std::shared_ptr<testing::SoftKeyStore> store = std::make_shared<testing::SoftKeyStore>();
  std::shared_ptr<DenyingHooks> hooks = std::make_shared<DenyingHooks>();
  asio::thread_pool pool{1};
  ApprovalGate gate;
  KeyMeta advisory;
  KeyMeta strict;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

std::vector<std::uint8_t> substitute_keys(const std::uint8_t* data, std::size_t size, const Fixture& f) {
  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 3 <= size && data[i] == '@' && data[i + 1] == 'K' && (data[i + 2] == '0' || data[i + 2] == '1')) {
      const auto& blob = data[i + 2] == '0' ? f.advisory.public_blob : f.strict.public_blob;
      write_u32(body, static_cast<std::uint32_t>(blob.size()));
      body.insert(body.end(), blob.begin(), blob.end());
      i += 2;
    } else {
      body.push_back(data[i]);
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::vector<std::uint8_t> body = substitute_keys(data, size, f);
  if (body.size() > kMaxRequestBody) body.resize(kMaxRequestBody);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The whole frame fits in the socket buffer; then the client side is done.
  int buffer = static_cast<int>(body.size() + 4096);
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  asio::io_context io;
  asio::local::stream_protocol::socket server(io);
  server.assign(asio::local::stream_protocol(), pair[0]);
  SessionOptions options{f.pool.get_executor(), SessionLimits{}, &f.gate};
  ClientIdentity client{"/usr/bin/ssh", std::nullopt, 4242};
  asio::co_spawn(io, handle_agent_connection(std::move(server), f.store, f.hooks, client, options), asio::detached);

  std::uint8_t header[4] = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                            static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  std::vector<std::uint8_t> frame(header, header + 4);
  frame.insert(frame.end(), body.begin(), body.end());
  std::size_t sent = 0;
  // Alternate writing and serving so a large frame cannot block us.
  while (sent < frame.size()) {
    ssize_t put = ::send(pair[1], frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io.run_one();
    } else {
      break;
    }
  }
  ::shutdown(pair[1], SHUT_WR);
  io.run();  // the session answers, then sees the end of the stream

  std::uint8_t reply[512];
  while (::recv(pair[1], reply, sizeof reply, MSG_DONTWAIT) > 0) {
  }
  ::close(pair[1]);
  return 0;
}
