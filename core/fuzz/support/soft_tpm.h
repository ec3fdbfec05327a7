#pragma once
// A TPM key-storage layer in memory for the fuzz targets: real ECDSA P-256
// keys (OpenSSL), usage authorizations checked on every signature as the TPM
// checks them, and the real layer's name rule. Everything is deterministic:
// a key's private scalar follows from its name, and the random numbers are a
// counter run through SHA-256, so a key store built twice the same way holds
// the same keys, ids and salts, and a file sealed once (a committed seed)
// verifies in every later run.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tpm/tpm_layer.h"

namespace vorlind::fuzzing {

class SoftTpm final : public platform::KeyStorageLayer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Key;
  // What the layer holds; copied to put a layer back as it was.
  struct State {
    std::map<std::string, std::shared_ptr<const Key>> keys;
    // Keys set aside, in order: out of the provider, never destroyed.
    std::vector<std::pair<std::string, std::shared_ptr<const Key>>> set_aside;
    std::map<std::string, std::shared_ptr<const Key>> quarantined;  // by the name they were given
    std::uint64_t random_counter = 0;
  };

  const State& state() const { return state_; }
  void restore(const State& state) { state_ = state; }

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
  platform::TpmResult<std::string> set_aside_key(platform::TpmProviderObject& provider,
                                                 std::string_view name) override;
  platform::TpmResult<std::string> quarantine_key_file(platform::TpmProviderObject& provider,
                                                       std::string_view name) override;
  platform::TpmResult<void> random_bytes(std::span<std::uint8_t> out) override;
  platform::TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) override;

 private:
  State state_;
};

}  // namespace vorlind::fuzzing
