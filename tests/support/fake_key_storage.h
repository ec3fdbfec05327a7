#pragma once
// Test-only TPM layer with scripted answers, for the failure paths a real TPM
// cannot produce (a wrong blob magic, short blobs, a 63-byte signature,
// enumeration or random-generator failures). Records which calls were made.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tpm/tpm_layer.h"

namespace vorlind::testing {

class FakeKeyStorage final : public platform::KeyStorageLayer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // What one key answers. An empty optional blob makes that export fail.
  struct Key {
    std::optional<Bytes> ecc_blob;
    std::optional<Bytes> rsa_blob;
    Bytes signature = Bytes(64, 0x11);
    std::optional<platform::TpmStatus> sign_failure;
  };

  // Scripted state.
  std::optional<platform::TpmStatus> open_provider_failure;
  std::optional<platform::TpmStatus> enumerate_failure;
  std::vector<std::string> listed_names;
  std::map<std::string, Key> keys;
  std::optional<platform::TpmStatus> random_failure;
  std::optional<platform::TpmStatus> fallback_random_failure;
  std::uint8_t random_byte = 0xab;  // every random byte
  Key new_key;                      // what a newly finalized key answers

  // Observed calls.
  int sign_calls = 0;
  int open_key_calls = 0;
  int random_calls = 0;
  int fallback_random_calls = 0;
  std::vector<std::string> deleted;
  Bytes last_auth;
  std::optional<std::string> last_padding_hash;
  std::uint32_t last_sign_flags = 0;

  platform::TpmResult<platform::TpmProviderHandle> open_provider() override;
  platform::TpmResult<std::vector<std::string>> enumerate_keys(platform::TpmProviderObject& provider) override;
  platform::TpmResult<platform::TpmKeyHandle> open_key(platform::TpmProviderObject& provider, std::string_view name,
                                                       std::uint32_t flags) override;
  platform::TpmResult<platform::TpmKeyHandle> create_persisted_key(platform::TpmProviderObject& provider,
                                                                   std::string_view name) override;
  platform::TpmResult<void> set_usage_auth(platform::TpmKeyObject& key, std::span<const std::uint8_t> auth) override;
  platform::TpmResult<void> finalize_key(platform::TpmKeyObject& key) override;
  platform::TpmResult<std::size_t> export_key(platform::TpmKeyObject& key, platform::PublicBlobType type,
                                              std::span<std::uint8_t> out) override;
  platform::TpmResult<std::size_t> sign_hash(platform::TpmKeyObject& key, const platform::Pkcs1PaddingInfo* padding,
                                             std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                             std::uint32_t flags) override;
  platform::TpmResult<void> delete_key(platform::TpmKeyObject& key) override;
  platform::TpmResult<void> random_bytes(std::span<std::uint8_t> out) override;
  platform::TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) override;
};

}  // namespace vorlind::testing
