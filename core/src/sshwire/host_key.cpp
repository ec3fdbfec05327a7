/*
 * Reduces a host key blob to a plain key blob. plain_host_key reads the type name and copies plain
 * Ed25519 and P-256 blobs whole. For the two certificate types it reads the nonce and key fields,
 * then hands the same reader, now past those fields, to check_host_certificate. The overloads
 * without a time use unix_seconds_now.
 */
#include "sshwire/host_key.h"

#include "sshwire/blobs.h"
#include "sshwire/verify.h"
#include "util/timestamp.h"

namespace vorlind {

namespace {

constexpr std::uint32_t kHostCertificate = 2;

}  // namespace

std::uint64_t unix_seconds_now() {
  std::int64_t seconds = UtcTimestamp::now().seconds;
  // A clock before the epoch, say -5 seconds, becomes 0, so any certificate whose valid_after is
  // above 0 is then refused.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool check_host_certificate(SshReader reader) { return check_host_certificate(reader, unix_seconds_now()); }

// The reader is taken by value, so the caller's position does not move.
bool check_host_certificate(SshReader reader, std::uint64_t now_seconds) {
  if (!reader.read_u64()) return false;  // serial
  auto type = reader.read_u32();
  if (!type || *type != kHostCertificate) return false;
  if (!reader.read_string() || !reader.read_string()) return false;  // key id, principals
  auto valid_after = reader.read_u64();
  auto valid_before = reader.read_u64();
  if (!valid_after || !valid_before) return false;
  // With valid_after 100 and valid_before 200, times 100 through 199 pass and 200 fails; a
  // valid_after that is not below valid_before lets no time pass.
  if (now_seconds < *valid_after || now_seconds >= *valid_before) return false;
  // critical options, extensions, reserved: not interpreted
  for (int i = 0; i < 3; ++i) {
    if (!reader.read_string()) return false;
  }
  auto signature_key = reader.read_string();
  if (!signature_key || signature_key->empty()) return false;
  auto signature = reader.read_string();
  if (!signature || signature->empty()) return false;
  return reader.at_end();
}

std::optional<Bytes> plain_host_key(ByteView blob) { return plain_host_key(blob, unix_seconds_now()); }

std::optional<Bytes> plain_host_key(ByteView blob, std::uint64_t now_seconds) {
  SshReader reader(blob);
  auto type = reader.read_string();
  if (!type) return std::nullopt;
  std::string_view name = as_text(*type);

  // Plain blobs are copied whole, without parsing their remaining fields.
  if (name == kEd25519KeyType || name == kEcdsaP256KeyType) return Bytes(blob.begin(), blob.end());

  if (name == kEd25519CertType) {
    if (!reader.read_string()) return std::nullopt;  // nonce
    auto pk = reader.read_string();
    if (!pk || pk->size() != 32) return std::nullopt;
    if (!check_host_certificate(reader, now_seconds)) return std::nullopt;
    return encode_ed25519_public_blob(pk->first<32>());
  }

  if (name == kEcdsaP256CertType) {
    if (!reader.read_string()) return std::nullopt;  // nonce
    auto curve = reader.read_string();
    if (!curve || !bytes_equal(*curve, kEcdsaP256Curve)) return std::nullopt;
    auto q = reader.read_string();
    if (!q || !decode_p256_point(*q)) return std::nullopt;
    if (!check_host_certificate(reader, now_seconds)) return std::nullopt;
    Bytes plain;
    write_ssh_string(plain, kEcdsaP256KeyType);
    write_ssh_string(plain, kEcdsaP256Curve);
    // Q is written as the certificate gave it: a 65-byte point gives the 104-byte plain blob, and
    // a 33-byte compressed one gives a 72-byte blob.
    write_ssh_string(plain, *q);
    return plain;
  }

  return std::nullopt;
}

}  // namespace vorlind
