#pragma once
// The stored key record and its parts, and the request for a new key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_buffer.h"
#include "util/timestamp.h"

namespace vorlind {

enum class DestinationMode {
  Advisory,  // the hosts only label the key
  Strict,    // user authentication is signed only towards a pinned host key
};
// "advisory" / "strict".
std::string_view destination_mode_text(DestinationMode mode);
std::optional<DestinationMode> parse_destination_mode(std::string_view text);

// Unsigned 8-bit algorithm code. Unspecified (3) occurs only in a
// CreateKeyRequest and means EcdsaP256.
enum class KeyAlgorithm : std::uint8_t {
  EcdsaP256 = 0,
  Ed25519 = 1,
  Rsa2048 = 2,
  Unspecified = 3,
};
// "ecdsa-p256", "ed25519", "rsa-2048"; empty for Unspecified.
std::string_view key_algorithm_text(KeyAlgorithm algorithm);
// Reads the three texts above; anything else gives nothing.
std::optional<KeyAlgorithm> parse_key_algorithm(std::string_view text);

inline constexpr std::uint8_t kPinKdfVersion = 1;  // the only version written or accepted
inline constexpr std::size_t kPinSaltSize = 16;

// How the PIN becomes the key's usage authorization.
struct PinKdfConfig {
  std::uint8_t version = kPinKdfVersion;
  // kPinSaltSize bytes drawn per key from the system RNG. Held as read: a
  // stored salt of another size fails only its own key, when the PIN is
  // derived, never the reading of the whole key list.
  std::vector<std::uint8_t> salt = std::vector<std::uint8_t>(kPinSaltSize);
  bool operator==(const PinKdfConfig&) const = default;
};

// One stored key. Field order is the order of its JSON form.
struct KeyMeta {
  std::string id;    // "vorlind-" + 32 lowercase hex digits; the key-map key
  std::string name;  // trimmed, 1..64 characters, no unsafe characters
  std::string algorithm;  // SSH key type of public_blob, e.g. "ecdsa-sha2-nistp256"
  std::vector<std::uint8_t> public_blob;
  UtcTimestamp created_at;
  bool require_hello = true;
  bool require_pin = true;
  std::optional<PinKdfConfig> pin_kdf;  // absent: legacy key, auth = SHA-256(PIN)
  std::vector<std::string> hosts;
  DestinationMode destination_mode = DestinationMode::Advisory;
  std::vector<std::string> pinned_host_keys;  // "SHA256:..." fingerprints

  bool operator==(const KeyMeta&) const = default;
};

// Every list of keys that leaves the store: oldest first (date, second,
// nanosecond); stable, so keys with equal times keep their order.
void sort_by_created_at(std::vector<KeyMeta>& keys);

// What the shell passes to KeyStore create_key, lent for the call.
struct CreateKeyRequest {
  std::vector<std::string> hosts;
  std::vector<std::string> pinned_host_keys;
  std::optional<SecretBuffer> pin;  // a secret; wiped on release
  bool require_hello = true;
  bool require_pin = true;
  bool strict_destination = false;
  KeyAlgorithm algorithm = KeyAlgorithm::Unspecified;
};

}  // namespace vorlind
