/*
 * Classifies the data of sign requests and checks it against the session bindings of a connection.
 * verify_session_bind parses and verifies each session-bind payload and appends it to the
 * connection's list. classify_sign_data tells SSHSIG data, SSH user authentication requests and
 * other data apart. check_destination then matches the data's leading session id against that
 * list, fills the UserAuth destination label and applies the key's Strict mode with its pinned
 * host keys.
 */
#include "agent/destination.h"

#include <algorithm>

#include "sshwire/blobs.h"
#include "sshwire/host_key.h"
#include "sshwire/verify.h"
#include "util/utf8.h"

namespace vorlind {
namespace {

constexpr std::uint8_t kUserAuthRequest = 50;  // SSH_MSG_USERAUTH_REQUEST

std::optional<std::string> utf8_string(SshReader& reader) {
  auto bytes = reader.read_string();
  // A user, service or method field that is not UTF-8 makes the whole data Unrecognized.
  if (!bytes || !is_valid_utf8(as_text(*bytes))) return std::nullopt;
  return std::string(as_text(*bytes));
}

std::string hex_prefix(ByteView bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    // High nibble first, so byte 0xa3 gives "a3"; count 6 gives 12 hex digits.
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// The session identifier that begins the data, as a length-prefixed string.
std::optional<ByteView> leading_session_id(ByteView data) {
  SshReader reader(data);
  return reader.read_string();
}

bool same_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

SignDataInfo classify_sign_data(ByteView data) {
  // SSHSIG data is recognized by its six-byte prefix alone; an unreadable namespace leaves
  // sig_namespace unset but the data is still SshSig.
  if (data.size() >= 6 && bytes_equal(data.first(6), "SSHSIG")) {
    SignDataInfo::SshSig sig;
    SshReader reader(data, 6);
    if (auto name = reader.read_string(); name && is_valid_utf8(as_text(*name))) {
      sig.sig_namespace = std::string(as_text(*name));
    }
    return {sig};
  }
  // Fewer than 4 bytes cannot hold the session id's length prefix.
  if (data.size() < 4) return {SignDataInfo::Unrecognized{}};
  SshReader reader(data);
  auto session_id = reader.read_string();
  if (!session_id) return {SignDataInfo::Unrecognized{}};
  auto message = reader.read_byte();
  if (!message || *message != kUserAuthRequest) return {SignDataInfo::Unrecognized{}};
  auto user = utf8_string(reader);
  if (!user) return {SignDataInfo::Unrecognized{}};
  auto service = utf8_string(reader);
  if (!service) return {SignDataInfo::Unrecognized{}};
  auto method = utf8_string(reader);
  if (!method) return {SignDataInfo::Unrecognized{}};
  // Only the first 6 bytes of the session id's SHA-256 are kept as a short label; the destination
  // starts unset for check_destination to fill.
  auto digest = sha256(*session_id);
  return {SignDataInfo::UserAuth{std::move(*user), std::move(*service), std::move(*method),
                                 hex_prefix(digest, 6), std::nullopt}};
}

bool check_destination(const std::vector<SessionBind>& session_binds, const KeyMeta& key, ByteView data,
                       SignDataInfo& info) {
  const bool strict = key.destination_mode == DestinationMode::Strict;
  // This runs before the SshSig return, so in Strict mode any forwarded binding on the connection
  // refuses every signature, SSHSIG included.
  if (strict && std::ranges::any_of(session_binds, [](const SessionBind& b) { return b.forwarded; })) return false;
  if (std::holds_alternative<SignDataInfo::SshSig>(info.kind)) return true;

  const SessionBind* match = nullptr;
  // The first binding whose session id equals the data's leading string is used; data that does
  // not begin with a readable string matches none.
  if (auto session_id = leading_session_id(data)) {
    for (const auto& bind : session_binds) {
      if (same_bytes(bind.session_id, *session_id)) {
        match = &bind;
        break;
      }
    }
  }
  if (match == nullptr) return !strict;

  if (auto* auth = std::get_if<SignDataInfo::UserAuth>(&info.kind)) {
    // The label is the fingerprint of the host key as sent, with " (forwarded)" appended for a
    // forwarded binding.
    auth->destination = match->host_key_fingerprint + (match->forwarded ? " (forwarded)" : "");
  }
  if (!strict) return true;
  // A pin of either the host key as sent (e.g. a certificate) or its plain key satisfies Strict
  // mode.
  return std::ranges::any_of(key.pinned_host_keys, [&](const std::string& pinned) {
    return pinned == match->host_key_fingerprint || pinned == match->key_fingerprint;
  });
}

bool verify_session_bind(std::vector<SessionBind>& session_binds, ByteView payload) {
  SshReader reader(payload);
  auto host_key = reader.read_string();
  // Each field is read only if the previous one was; a short payload leaves signature empty and is
  // refused.
  auto session_id = host_key ? reader.read_string() : std::nullopt;
  auto signature = session_id ? reader.read_string() : std::nullopt;
  if (!signature) return false;
  auto is_forwarding = reader.read_byte();
  // is_forwarding must be 0 or 1, and nothing may follow it.
  if (!is_forwarding || *is_forwarding > 1 || !reader.at_end()) return false;

  // Only ed25519 and nistp256 keys (or host certificates of them) are
  // accepted; the signature type must be the key's own type.
  auto plain = plain_host_key(*host_key);
  if (!plain) return false;
  auto key_type = blob_key_type(*plain);
  if (!key_type || (*key_type != kEd25519KeyType && *key_type != kEcdsaP256KeyType)) return false;
  if (!verify_ssh_signature(*plain, *session_id, *signature)) return false;

  for (const auto& bind : session_binds) {
    // A connection bound for an authentication accepts no further binding.
    if (!bind.forwarded || same_bytes(bind.session_id, *session_id)) return false;
  }
  // At most 32 bindings per connection; the 33rd is refused with the list unchanged.
  if (session_binds.size() >= kMaxSessionBinds) return false;
  // For a plain key both fingerprints are of the same blob; for a certificate they differ.
  session_binds.push_back(SessionBind{ssh_fingerprint(*host_key), ssh_fingerprint(*plain),
                                      Bytes(session_id->begin(), session_id->end()), *is_forwarding == 1});
  return true;
}

}  // namespace vorlind
