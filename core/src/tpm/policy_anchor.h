#pragma once
// The TPM policy anchor: the TPM key "vorlind-policy-v3", whose usage
// authorization is derived from the global policy PIN, signs the metadata
// manifest; two vault entries hold the PIN salt and the signed rollback
// high-water mark. Rollback protection is best-effort (the vault is a file).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tpm/tpm_layer.h"
#include "platform/vault/credential_vault.h"
#include "store/policy_anchor.h"
#include "tpm/cng_keys.h"
#include "util/secret_buffer.h"

namespace vorlind {

inline constexpr std::size_t kPolicyPinSaltSize = 16;
inline constexpr std::size_t kPolicyPinDigestSize = 32;
inline constexpr std::uint8_t kWatermarkVersion = 1;
inline constexpr std::size_t kWatermarkHeaderSize = 13;  // "VLWM", version, epoch

// Vault target names: the application identifier + "/policy-pin-salt-v1" or
// "/policy-epoch-v3".
std::string policy_pin_salt_target();
std::string policy_epoch_target();

// SHA-256(policy_pin_domain with its zero byte, salt, PIN's UTF-8 bytes).
SecretBuffer derive_policy_pin(const SecretBuffer& policy_pin, std::span<const std::uint8_t> salt);
// The 28-byte domain tag (with its zero byte) followed by the epoch, big-endian.
std::vector<std::uint8_t> watermark_message(std::uint64_t epoch);
// The 28 bytes unlock signs to prove the PIN.
std::span<const std::uint8_t> unlock_test_message();

class TpmPolicyAnchor final : public PolicyAnchor {
 public:
  // The key lives behind `layer` (the real TPM unless a test substitutes one).
  explicit TpmPolicyAnchor(std::shared_ptr<platform::CredentialVault> vault,
                           platform::KeyStorageLayer& layer = platform::system_key_storage());
  ~TpmPolicyAnchor() override;
  TpmPolicyAnchor(const TpmPolicyAnchor&) = delete;
  TpmPolicyAnchor& operator=(const TpmPolicyAnchor&) = delete;

  std::string backend_name() override;
  AnchorStatus key_status() override;
  StoreResult<void> create(const std::optional<SecretBuffer>& policy_pin) override;
  StoreResult<bool> repair_unavailable() override;
  StoreResult<std::vector<std::uint8_t>> public_key() override;
  StoreResult<std::vector<std::uint8_t>> sign_payload(std::span<const std::uint8_t> payload) override;
  RollbackProtection rollback_protection() override;
  StoreResult<std::optional<std::uint64_t>> read_high_water_mark() override;
  StoreResult<void> write_high_water_mark(std::uint64_t epoch) override;
  StoreResult<void> unlock(const SecretBuffer& policy_pin) override;
  void lock() override;
  bool requires_policy_pin() override;
  PolicyAuthentication protection_state() override;
  StoreResult<bool> lacks_policy_pin() override;
  StoreResult<void> remove_unsalted_key() override;
  StoreResult<void> retire() override;

  // The store's key list: beside a sealed one, or beside its enrollment
  // marker, a policy key file that is gone was lost, not never made (or set
  // aside).
  void watch_key_list(std::filesystem::path metadata_path);

 private:
  using Salt = std::array<std::uint8_t, kPolicyPinSaltSize>;
  // The salt entry: a salt, no entry, or what is damaged (naming the file).
  struct SaltEntry {
    std::optional<Salt> salt;
    std::optional<std::string> damage;
  };

  StoreResult<SaltEntry> read_salt_entry();
  // What is damaged about the salt entry; nothing also when it cannot be read.
  std::optional<std::string> salt_damage();
  // No entry: none; a damaged entry: PolicyInvalid naming the file.
  StoreResult<std::optional<Salt>> read_pin_salt();
  // Moves a vault entry with damaged content aside before it is written anew.
  StoreResult<void> set_aside_damaged_entry(std::string_view target, std::string_view label);
  StoreResult<std::optional<std::vector<std::uint8_t>>> read_watermark_record();
  StoreResult<std::uint64_t> verify_watermark_record(std::span<const std::uint8_t> record);
  StoreResult<std::vector<std::uint8_t>> seal_watermark_record(std::uint64_t epoch);
  StoreResult<std::vector<std::uint8_t>> sign_with_cached_pin(std::span<const std::uint8_t> message);
  void replace_cached_digest(std::optional<SecretBuffer> digest);
  // The status of a policy key that is gone or that the TPM refuses to load:
  // damaged (`problem`) while a user key made under the same storage key
  // still loads, absent when none does (the TPM was cleared).
  AnchorStatus unloadable_key_status(CngProvider& provider, std::string_view problem);
  // Whether the policy key file, found gone, was lost rather than never made
  // or set aside (see watch_key_list); an error when that cannot be read.
  StoreResult<bool> key_file_lost();

  std::filesystem::path metadata_path_;
  std::filesystem::path enrollment_marker_;

  std::shared_ptr<platform::CredentialVault> vault_;
  platform::KeyStorageLayer& layer_;
  std::mutex digest_mutex_;
  // The policy-PIN digest while unlocked. SecretBuffer wipes its whole
  // capacity whenever it is released.
  std::optional<SecretBuffer> cached_pin_digest_;
};

}  // namespace vorlind
