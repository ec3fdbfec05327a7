// The requests of one connection, served by a real session over a socket pair
// with the software key store and a hook that denies every prompt. The input
// holds the request bodies, separated by "@N"; the client sends each one
// framed and reads its reply before it sends the next, as OpenSSH does. An
// empty body goes out as a zero length, which ends the session. "@K0" / "@K1"
// stand for the public blob of the advisory / strict key as an SSH string
// (length and bytes), so sign requests reach the destination check and the
// approval path. The strict key is pinned to the Ed25519 host key that signs
// the session-bind seeds.
//
// Nothing waits: the session, its prompts and the client all run on one
// thread (the blocking pool is the session's own io_context, reused by every
// input), and each input gets a fresh approval gate whose clock moves 400 ms
// at every reading. A second sign request for one key therefore meets the
// cooldown, finds none of it left when it asks how long to wait, and is
// granted on its second try, all without a real timer running.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "agent/agent_session.h"
#include "core/fuzz/support/fuzz_check.h"
#include "tests/support/soft_key_store.h"

namespace {

using namespace vorlind;
using vorlind::fuzzing::fuzz_failure;

// SHA256 fingerprint of the host key in the session-bind seeds.
constexpr std::string_view kSeedHostKeyFingerprint = "SHA256:lbmsoA0yIEcEiVDRnMWuzm+nV+3ZEEpVIURqFoeSspg";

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
    strict = store->add_key({.name = "strict",
                             .mode = DestinationMode::Strict,
                             .pinned_host_keys = {std::string(kSeedHostKeyFingerprint)}});
  }
  std::shared_ptr<testing::SoftKeyStore> store = std::make_shared<testing::SoftKeyStore>();
  std::shared_ptr<DenyingHooks> hooks = std::make_shared<DenyingHooks>();
  asio::io_context io;
  KeyMeta advisory;
  KeyMeta strict;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

// The request bodies of the input, with the key placeholders replaced.
std::vector<Bytes> requests_of(const std::uint8_t* data, std::size_t size, const Fixture& f) {
  std::vector<Bytes> requests(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == '@' && data[i + 1] == 'N') {
      requests.emplace_back();
      i += 1;
    } else if (i + 2 < size && data[i] == '@' && data[i + 1] == 'K' && (data[i + 2] == '0' || data[i + 2] == '1')) {
      const auto& blob = data[i + 2] == '0' ? f.advisory.public_blob : f.strict.public_blob;
      write_u32(requests.back(), static_cast<std::uint32_t>(blob.size()));
      requests.back().insert(requests.back().end(), blob.begin(), blob.end());
      i += 2;
    } else {
      requests.back().push_back(data[i]);
    }
  }
  for (Bytes& body : requests) {
    if (body.size() > kMaxRequestBody) body.resize(kMaxRequestBody);
  }
  return requests;
}

// The reply kinds a request may get.
bool reply_fits(std::uint8_t request, std::uint8_t reply) {
  switch (request) {
    case agent_message::kRequestIdentities:
      return reply == agent_message::kIdentitiesAnswer;
    case agent_message::kSignRequest:
      return reply == agent_message::kFailure;  // every prompt is denied
    case agent_message::kExtension:
      return reply == agent_message::kSuccess || reply == agent_message::kExtensionFailure;
    default:
      return reply == agent_message::kFailure;
  }
}

// Sends one frame, serving the session whenever the socket is full.
bool send_frame(asio::io_context& io, int client, const Bytes& body) {
  Bytes frame;
  write_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t put = ::send(client, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (io.run_one() == 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The reply body, or nothing once the session has ended the connection.
std::optional<Bytes> receive_reply(asio::io_context& io, int client) {
  Bytes frame;
  for (;;) {
    if (frame.size() >= 4) {
      const std::size_t length = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                                 (std::size_t{frame[2]} << 8) | std::size_t{frame[3]};
      if (frame.size() == 4 + length) return Bytes(frame.begin() + 4, frame.end());
      if (frame.size() > 4 + length) fuzz_failure("more bytes than one reply");
    }
    std::uint8_t chunk[4096];
    ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      frame.insert(frame.end(), chunk, chunk + got);
    } else if (got == 0) {
      if (!frame.empty()) fuzz_failure("the session ended in the middle of a reply");
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (io.run_one() == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::vector<Bytes> requests = requests_of(data, size, f);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  asio::local::stream_protocol::socket server(f.io);
  server.assign(asio::local::stream_protocol(), pair[0]);

  std::chrono::steady_clock::time_point now{};
  ApprovalGate gate([&now] { return now += std::chrono::milliseconds(400); });
  SessionOptions options{f.io.get_executor(), SessionLimits{}, &gate};
  ClientIdentity client{"/usr/bin/ssh", std::nullopt, 4242};
  asio::co_spawn(f.io, handle_agent_connection(std::move(server), f.store, f.hooks, client, options), asio::detached);

  for (const Bytes& body : requests) {
    if (!send_frame(f.io, pair[1], body)) break;
    auto reply = receive_reply(f.io, pair[1]);
    if (!reply) {
      if (!body.empty()) fuzz_failure("a request of 1 to 262,144 bytes got no reply");
      break;
    }
    if (body.empty() || reply->empty() || !reply_fits(body[0], reply->front())) fuzz_failure("reply of the wrong kind");
  }
  ::close(pair[1]);
  f.io.run();  // the session sees the end of the stream and finishes
  f.io.restart();
  return 0;
}
