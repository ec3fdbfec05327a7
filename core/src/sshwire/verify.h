#pragma once
// Signature verification over SSH blobs: ecdsa-sha2-nistp256 (the policy
// anchor, session binds) and ssh-ed25519 (session binds). Every malformed,
// truncated or over-long input answers false; nothing here reports a text.
#include <array>
#include <cstdint>
#include <optional>

#include "sshwire/wire.h"

namespace vorlind {

// A SEC 1 encoded P-256 point: tag 0x02/0x03 with 33 bytes or 0x04 with 65.
// Hybrid tags, the identity and points off the curve are refused. Gives the
// uncompressed 65-byte form.
std::optional<std::array<std::uint8_t, 65>> decode_p256_point(ByteView q);

// ECDSA P-256 over SHA-256(message) with the point Q (SEC 1) and the inner
// signature string (mpint r, mpint s, nothing after). Each of r and s may
// carry one leading 0x00, must then fit 32 bytes and be a valid scalar.
bool verify_ecdsa_p256(ByteView q, ByteView inner_signature, ByteView message);

// public_blob: "ecdsa-sha2-nistp256", "nistp256", Q (nothing after);
// signature_blob: "ecdsa-sha2-nistp256", inner (nothing after).
bool verify_ecdsa_signature(ByteView public_blob, ByteView message, ByteView signature_blob);

// Ed25519 (RFC 8032) with a 32-byte public key and a 64-byte signature.
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);

// public_blob: "ssh-ed25519", a 32-byte key (nothing after);
// signature_blob: "ssh-ed25519", a 64-byte signature (nothing after).
bool verify_ed25519_signature(ByteView public_blob, ByteView message, ByteView signature_blob);

// Either of the two above, chosen by the public blob's key type; the
// signature blob's type must equal it. Any other key type answers false.
bool verify_ssh_signature(ByteView public_blob, ByteView message, ByteView signature_blob);

}  // namespace vorlind
