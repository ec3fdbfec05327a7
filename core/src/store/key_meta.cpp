/*
 * Converts destination modes and key algorithms to and from their stored texts, and orders key
 * lists by creation time.
 */
#include "store/key_meta.h"

#include <algorithm>

namespace vorlind {

std::string_view destination_mode_text(DestinationMode mode) {
  // Any value other than Strict gives "advisory".
  return mode == DestinationMode::Strict ? "strict" : "advisory";
}

std::optional<DestinationMode> parse_destination_mode(std::string_view text) {
  if (text == "advisory") return DestinationMode::Advisory;
  if (text == "strict") return DestinationMode::Strict;
  return std::nullopt;
}

std::string_view key_algorithm_text(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::EcdsaP256: return "ecdsa-p256";
    case KeyAlgorithm::Ed25519: return "ed25519";
    case KeyAlgorithm::Rsa2048: return "rsa-2048";
    // Unspecified, and any code outside the enum, falls out of the switch to an empty view.
    case KeyAlgorithm::Unspecified: break;
  }
  return {};
}

std::optional<KeyAlgorithm> parse_key_algorithm(std::string_view text) {
  if (text == "ecdsa-p256") return KeyAlgorithm::EcdsaP256;
  if (text == "ed25519") return KeyAlgorithm::Ed25519;
  if (text == "rsa-2048") return KeyAlgorithm::Rsa2048;
  return std::nullopt;
}

void sort_by_created_at(std::vector<KeyMeta>& keys) {
  // The sort is stable, so keys whose created_at compare equal keep their input order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const KeyMeta& a, const KeyMeta& b) { return a.created_at < b.created_at; });
}

}  // namespace vorlind
