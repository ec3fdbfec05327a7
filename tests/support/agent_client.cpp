/*
 * Speaks the SSH agent protocol over a Unix socket for tests, and makes throwaway host keys that
 * produce SSH-format public blobs and signatures. Every agent message is framed as a 4-byte
 * big-endian length followed by the body: send_frame adds that prefix and read_frame strips it.
 * The request builders assemble bodies from put_u32 and put_string, where put_string writes a
 * length-prefixed byte string. TestHostKey generates one OpenSSL key and encodes its public blob
 * in the constructor; sign then wraps each signature in the SSH layout for that key type.
 */
#include "tests/support/agent_client.h"

#include <cerrno>
#include <cstdio>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorlind::testing {

using Clock = std::chrono::steady_clock;

// A failed socket or connect does not throw; it yields a client holding fd -1, whose sends then
// return false.
AgentTestClient AgentTestClient::connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path instead of writing past it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return AgentTestClient(fd);
}

AgentTestClient::~AgentTestClient() { close(); }

void AgentTestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets the destructor run after an explicit close without closing the descriptor
  // a second time.
  fd_ = -1;
}

bool AgentTestClient::send_raw(const ByteVector& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    // Zero bytes written or any error other than EINTR fails the whole send; partial writes loop
    // until every byte is out.
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

bool AgentTestClient::send_frame(const ByteVector& body) {
  ByteVector frame;
  // For example, the identities request {11} goes out as 00 00 00 01 0B.
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return send_raw(frame);
}

namespace {

// 1: got all bytes, 0: end of stream or error, -1: timed out.
int read_exact(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    // The time left is recomputed on each pass, so every poll and recv of one call stays within
    // the caller's single deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd poll_fd{fd, POLLIN, 0};
    int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or error loops back to the deadline check above, which then returns -1.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the stream.
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace

std::optional<ByteVector> AgentTestClient::read_frame(std::chrono::milliseconds timeout, bool* timed_out) {
  if (timed_out) *timed_out = false;
  auto deadline = Clock::now() + timeout;
  std::uint8_t header[4];
  // The header and the body share one deadline, so the timeout bounds the whole frame rather than
  // each part.
  int state = read_exact(fd_, header, 4, deadline);
  if (state != 1) {
    if (timed_out) *timed_out = state < 0;
    return std::nullopt;
  }
  // The length is big-endian: header bytes 00 00 01 02 give 258.
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | header[3];
  ByteVector body(length);
  state = read_exact(fd_, body.data(), length, deadline);
  if (state != 1) {
    if (timed_out) *timed_out = state < 0;
    return std::nullopt;
  }
  return body;
}

bool AgentTestClient::closed_without_reply(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::uint8_t byte;
  // True only when the stream ends or errors before any byte arrives; a received byte or a timeout
  // gives false.
  return read_exact(fd_, &byte, 1, deadline) == 0;
}

void put_u32(ByteVector& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_string(ByteVector& out, const ByteVector& bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(ByteVector& out, const std::string& text) { put_string(out, ByteVector(text.begin(), text.end())); }

// Message numbers follow the SSH agent protocol: 11 requests identities, 13 requests a signature,
// and 27 is an extension request.
ByteVector identities_request() { return {11}; }

ByteVector sign_request(const ByteVector& key_blob, const ByteVector& data, std::uint32_t flags) {
  ByteVector body{13};
  put_string(body, key_blob);
  put_string(body, data);
  put_u32(body, flags);
  return body;
}

ByteVector session_bind_request(const ByteVector& host_key, const ByteVector& session_id,
                                const ByteVector& signature, std::uint8_t is_forwarding) {
  ByteVector body{27};
  put_string(body, std::string("session-bind@openssh.com"));
  put_string(body, host_key);
  put_string(body, session_id);
  put_string(body, signature);
  body.push_back(is_forwarding);
  return body;
}

ByteVector userauth_data(const ByteVector& session_id, const std::string& user, const std::string& service,
                         const std::string& method) {
  ByteVector data;
  put_string(data, session_id);
  // 50 is SSH_MSG_USERAUTH_REQUEST, and the 1 pushed after the method is the TRUE flag saying a
  // signature follows the algorithm name.
  data.push_back(50);
  put_string(data, user);
  put_string(data, service);
  put_string(data, method);
  data.push_back(1);
  put_string(data, std::string("ecdsa-sha2-nistp256"));
  return data;
}

namespace {

ByteVector mpint(const BIGNUM* value) {
  ByteVector magnitude(BN_num_bytes(value));
  BN_bn2bin(value, magnitude.data());
  // An mpint is signed, so a leading zero keeps a high-bit value positive: 0x80 becomes 00 80. A
  // zero value stays empty, which is the mpint encoding of zero.
  if (!magnitude.empty() && (magnitude[0] & 0x80)) magnitude.insert(magnitude.begin(), 0);
  return magnitude;
}

ByteVector digest_sign(EVP_PKEY* key, const EVP_MD* md, const ByteVector& message) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t size = 0;
  // Ed25519 passes a null digest because it signs the message directly.
  EVP_DigestSignInit(context, nullptr, md, nullptr, key);
  // The first call, with no buffer, only reports the maximum size; the resize after the second
  // call trims it, since DER ECDSA signatures vary in length.
  EVP_DigestSign(context, nullptr, &size, message.data(), message.size());
  ByteVector signature(size);
  EVP_DigestSign(context, signature.data(), &size, message.data(), message.size());
  signature.resize(size);
  EVP_MD_CTX_free(context);
  return signature;
}

}  // namespace

TestHostKey::TestHostKey(Type type) : type_(type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case Type::Ed25519: {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      ByteVector raw(32);
      std::size_t size = raw.size();
      EVP_PKEY_get_raw_public_key(key, raw.data(), &size);
      put_string(blob_, std::string("ssh-ed25519"));
      put_string(blob_, raw);
      break;
    }
    case Type::EcdsaP256: {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      // 65 bytes holds the uncompressed P-256 point: the 0x04 prefix, then 32-byte X and 32-byte
      // Y.
      ByteVector point(65);
      std::size_t size = 0;
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
      put_string(blob_, std::string("ecdsa-sha2-nistp256"));
      put_string(blob_, std::string("nistp256"));
      put_string(blob_, point);
      break;
    }
    case Type::Rsa: {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
      put_string(blob_, std::string("ssh-rsa"));
      // The ssh-rsa blob lists the exponent e before the modulus n.
      put_string(blob_, mpint(e));
      put_string(blob_, mpint(n));
      BN_free(n);
      BN_free(e);
      break;
    }
  }
  // Only key generation is checked; the encoding steps above are not.
  if (key == nullptr) throw std::runtime_error("host key generation failed");
  key_ = key;
}

TestHostKey::~TestHostKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

ByteVector TestHostKey::sign(const ByteVector& message) const {
  auto* key = static_cast<EVP_PKEY*>(key_);
  ByteVector blob;
  switch (type_) {
    case Type::Ed25519:
      put_string(blob, std::string("ssh-ed25519"));
      put_string(blob, digest_sign(key, nullptr, message));
      break;
    case Type::EcdsaP256: {
      ByteVector der = digest_sign(key, EVP_sha256(), message);
      const unsigned char* cursor = der.data();
      // OpenSSL yields a DER signature, while SSH wants r and s as mpints inside an inner string.
      ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
      ByteVector inner;
      put_string(inner, mpint(ECDSA_SIG_get0_r(signature)));
      put_string(inner, mpint(ECDSA_SIG_get0_s(signature)));
      ECDSA_SIG_free(signature);
      put_string(blob, std::string("ecdsa-sha2-nistp256"));
      put_string(blob, inner);
      break;
    }
    case Type::Rsa:
      // The signature is named rsa-sha2-256 to match SHA-256 signing, even though the key blob
      // says ssh-rsa.
      put_string(blob, std::string("rsa-sha2-256"));
      put_string(blob, digest_sign(key, EVP_sha256(), message));
      break;
  }
  return blob;
}

}  // namespace vorlind::testing
