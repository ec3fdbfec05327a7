#pragma once
// A minimal agent-protocol client for tests: frames requests on a connected
// socket, reads replies with a time limit, and builds the request bodies
// (identities, sign, session-bind) byte by byte, malformed ones included.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlind::testing {

using ByteVector = std::vector<std::uint8_t>;

class AgentTestClient {
 public:
  explicit AgentTestClient(int fd) : fd_(fd) {}
  // Connects to a Unix socket; fd() < 0 when that failed.
  static AgentTestClient connect(const std::string& path);
  ~AgentTestClient();
  AgentTestClient(AgentTestClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AgentTestClient(const AgentTestClient&) = delete;
  AgentTestClient& operator=(const AgentTestClient&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  void close();

  bool send_raw(const ByteVector& bytes);
  bool send_frame(const ByteVector& body);
  // The next reply body; nothing when the agent closed the connection, or
  // (timed_out set) when nothing complete came within the limit.
  std::optional<ByteVector> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       bool* timed_out = nullptr);
  // True when the agent closes the connection (EOF or reset) within the limit
  // without sending a byte.
  bool closed_without_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<ByteVector> request(const ByteVector& body) {
    if (!send_frame(body)) return std::nullopt;
    return read_frame();
  }

 private:
  int fd_ = -1;
};

void put_u32(ByteVector& out, std::uint32_t value);
void put_string(ByteVector& out, const ByteVector& bytes);
void put_string(ByteVector& out, const std::string& text);

ByteVector identities_request();
ByteVector sign_request(const ByteVector& key_blob, const ByteVector& data, std::uint32_t flags = 0);
// byte 27, "session-bind@openssh.com", host key, session id, signature, is_forwarding.
ByteVector session_bind_request(const ByteVector& host_key, const ByteVector& session_id,
                                const ByteVector& signature, std::uint8_t is_forwarding);
// The start of an SSH user-authentication request over the session id.
ByteVector userauth_data(const ByteVector& session_id, const std::string& user = "git",
                         const std::string& service = "ssh-connection", const std::string& method = "publickey");

// Keys (OpenSSL) that a server would hold, for session binds.
class TestHostKey {
 public:
  enum class Type { Ed25519, EcdsaP256, Rsa };
  explicit TestHostKey(Type type);
  ~TestHostKey();
  TestHostKey(const TestHostKey&) = delete;
  TestHostKey& operator=(const TestHostKey&) = delete;
  const ByteVector& public_blob() const { return blob_; }
  // SSH signature blob over the message, as sshd makes it for a session bind.
  ByteVector sign(const ByteVector& message) const;

 private:
  Type type_;
  void* key_ = nullptr;  // EVP_PKEY
  ByteVector blob_;
};

}  // namespace vorlind::testing
