/*
 * Builds SSH wire blobs for public keys and signatures by appending length-prefixed strings and
 * mpints through the wire.h writers. It derives fingerprints by hashing a public blob with
 * OpenSSL's SHA-256 and base64-encoding the digest. The encoders are independent and share no
 * state.
 */
#include "sshwire/blobs.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "util/base64.h"

namespace vorlind {

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of an out-of-memory condition.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // A failure ends the process, so sha256 has no error result and ssh_fingerprint never sees a
    // partial digest.
    std::abort();
  }
  return digest;
}

Bytes encode_ecdsa_p256_public_blob(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y) {
  Bytes q;
  // Q is 1 + 32 + 32 = 65 bytes; with the two type strings the blob comes to (4+19) + (4+8) +
  // (4+65) = 104 bytes.
  q.reserve(65);
  q.push_back(0x04);
  q.insert(q.end(), x.begin(), x.end());
  q.insert(q.end(), y.begin(), y.end());
  Bytes blob;
  blob.reserve(kEcdsaP256PublicBlobSize);
  write_ssh_string(blob, kEcdsaP256KeyType);
  write_ssh_string(blob, kEcdsaP256Curve);
  write_ssh_string(blob, ByteView(q));
  return blob;
}

Bytes encode_rsa_public_blob(ByteView e, ByteView n) {
  Bytes blob;
  write_ssh_string(blob, kRsaKeyType);
  write_mpint(blob, e);
  write_mpint(blob, n);
  return blob;
}

Bytes encode_ed25519_public_blob(std::span<const std::uint8_t, 32> key) {
  Bytes blob;
  blob.reserve(kEd25519PublicBlobSize);
  write_ssh_string(blob, kEd25519KeyType);
  write_ssh_string(blob, ByteView(key));
  return blob;
}

Bytes encode_rsa_signature_blob(std::string_view name, ByteView signature) {
  Bytes blob;
  write_ssh_string(blob, name);
  write_ssh_string(blob, signature);
  return blob;
}

Bytes encode_ecdsa_p256_signature_blob(ByteView r, ByteView s) {
  Bytes inner;
  write_mpint(inner, r);
  write_mpint(inner, s);
  Bytes blob;
  write_ssh_string(blob, kEcdsaP256KeyType);
  write_ssh_string(blob, ByteView(inner));
  return blob;
}

std::string ssh_fingerprint(ByteView public_blob) {
  Sha256Digest digest = sha256(public_blob);
  // The 32 digest bytes are 256 bits, which unpadded base64 spells in 43 characters after the
  // 7-character prefix.
  return "SHA256:" + base64_encode(std::span<const std::uint8_t>(digest), Base64Padding::Unpadded);
}

std::optional<std::string_view> blob_key_type(ByteView blob) {
  SshReader reader(blob);
  auto type = reader.read_string();
  if (!type) return std::nullopt;
  return as_text(*type);
}

}  // namespace vorlind
