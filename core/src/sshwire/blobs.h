#pragma once
// Public-key and signature blobs of the key types the system knows, and the
// "SHA256:" fingerprint of a public-key blob.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sshwire/wire.h"

namespace vorlind {

inline constexpr std::string_view kEcdsaP256KeyType = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kEcdsaP256Curve = "nistp256";
inline constexpr std::string_view kEd25519KeyType = "ssh-ed25519";
inline constexpr std::string_view kRsaKeyType = "ssh-rsa";
inline constexpr std::string_view kEd25519CertType = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr std::string_view kEcdsaP256CertType = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
inline constexpr std::string_view kRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kRsaSha512 = "rsa-sha2-512";

inline constexpr std::size_t kEcdsaP256PublicBlobSize = 104;
inline constexpr std::size_t kEd25519PublicBlobSize = 51;

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView bytes);

// The 104-byte blob: type, "nistp256", Q = 0x04 || X || Y.
Bytes encode_ecdsa_p256_public_blob(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y);
// "ssh-rsa", mpint e, mpint n (big-endian magnitudes).
Bytes encode_rsa_public_blob(ByteView e, ByteView n);
// The 51-byte blob: type, the 32-byte key.
Bytes encode_ed25519_public_blob(std::span<const std::uint8_t, 32> key);
// name ("rsa-sha2-256" / "rsa-sha2-512"), then the PKCS #1 v1.5 signature as given.
Bytes encode_rsa_signature_blob(std::string_view name, ByteView signature);
// "ecdsa-sha2-nistp256", then the inner string of mpint r, mpint s
// (r and s as big-endian magnitudes, e.g. the halves of a raw 64-byte signature).
Bytes encode_ecdsa_p256_signature_blob(ByteView r, ByteView s);

// "SHA256:" + unpadded standard base64 of SHA-256(blob); always 50 characters.
std::string ssh_fingerprint(ByteView public_blob);

// The key type name a blob begins with, when the blob holds a complete one.
std::optional<std::string_view> blob_key_type(ByteView blob);

}  // namespace vorlind
