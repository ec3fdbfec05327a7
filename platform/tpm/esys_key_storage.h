#pragma once
// The real TPM layer: keys in the TPM 2.0 through tpm2-tss ESAPI, one key file
// per name in the provider folder, one TPM connection per TPM operation.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/tpm/tpm_layer.h"

namespace vorlind::platform {

class EsysKeyStorage final : public KeyStorageLayer {
 public:
  // Empty values mean: the TCTI from VORLIND_TCTI and the default provider
  // folder, both read when the provider is opened.
  EsysKeyStorage() = default;
  EsysKeyStorage(std::optional<std::string> tcti, std::optional<std::filesystem::path> folder)
      : tcti_(std::move(tcti)), folder_(std::move(folder)) {}

  TpmResult<TpmProviderHandle> open_provider() override;
  TpmResult<std::vector<std::string>> enumerate_keys(TpmProviderObject& provider) override;
  TpmResult<TpmKeyHandle> open_key(TpmProviderObject& provider, std::string_view name,
                                   std::uint32_t flags) override;
  TpmResult<TpmKeyHandle> create_persisted_key(TpmProviderObject& provider,
                                               std::string_view name) override;
  TpmResult<void> set_usage_auth(TpmKeyObject& key, std::span<const std::uint8_t> auth) override;
  TpmResult<void> finalize_key(TpmKeyObject& key) override;
  TpmResult<std::size_t> export_key(TpmKeyObject& key, PublicBlobType type,
                                    std::span<std::uint8_t> out) override;
  TpmResult<std::size_t> sign_hash(TpmKeyObject& key, const Pkcs1PaddingInfo* padding,
                                   std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                   std::uint32_t flags) override;
  TpmResult<void> delete_key(TpmKeyObject& key) override;
  TpmResult<std::string> set_aside_key(TpmProviderObject& provider, std::string_view name) override;
  TpmResult<void> check_key_binding(TpmKeyObject& key) override;
  void remove_leftovers() override;
  TpmResult<std::string> quarantine_key_file(TpmProviderObject& provider, std::string_view name) override;
  TpmResult<TpmLockoutState> lockout_state() override;
  std::string key_file_location(TpmProviderObject& provider, std::string_view name) override;
  TpmResult<void> random_bytes(std::span<std::uint8_t> out) override;
  TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) override;

 private:
  std::optional<std::string> tcti_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace vorlind::platform
