#pragma once
// Independent signature checks with OpenSSL for TPM tests: the TPM's output is
// verified by a library that shares no code with the program.
#include <cstdint>
#include <span>
#include <string_view>

namespace vorlind::testing {

// ECDSA P-256 over SHA-256(data); the key as X and Y (32 bytes each, big-endian)
// and the signature as r and s (32 bytes each).
bool openssl_verify_p256(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> r,
                         std::span<const std::uint8_t> s);

// RSA PKCS #1 v1.5 over `hash_name` ("SHA256" or "SHA512") of data; the key as
// big-endian exponent and modulus.
bool openssl_verify_rsa(std::span<const std::uint8_t> e, std::span<const std::uint8_t> n,
                        std::string_view hash_name, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature);

}  // namespace vorlind::testing
