#pragma once
// The interface through which the agent and the desktop shell reach the key
// store. One shared object (a TpmKeyStore) implements it. Listing and lookup
// answer only while the policy status is verified.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/key_meta.h"
#include "store/policy_types.h"
#include "store/store_error.h"
#include "util/secret_buffer.h"

namespace vorlind {

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // 1. All keys by created_at, require_hello reported true; empty unless verified. Never fails.
  virtual StoreResult<std::vector<KeyMeta>> list_keys() = 0;
  // 2. list_keys without the keys whose require_pin is false. Never fails.
  virtual StoreResult<std::vector<KeyMeta>> list_signing_keys() = 0;
  // 3.
  virtual StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request) = 0;
  // 4.
  virtual StoreResult<void> delete_key(std::string_view id) = 0;
  // 5. Always Other "protection is fixed at creation on Windows; make a new key".
  virtual StoreResult<void> set_require_hello(std::string_view id, bool require) = 0;
  // 6. The SSH signature blob. Runs on the blocking pool (TPM work).
  virtual StoreResult<std::vector<std::uint8_t>> sign(std::string_view id, std::span<const std::uint8_t> data,
                                                      const std::optional<SecretBuffer>& pin,
                                                      std::uint32_t flags) = 0;
  // 7. Here the one code EcdsaP256.
  virtual std::vector<KeyAlgorithm> supported_algorithms() = 0;
  // 8. true.
  virtual bool pin_supported() = 0;
  // 9. The first list_signing_keys entry whose public_blob equals the blob. Never fails.
  virtual StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t> public_blob) = 0;
  // 10. true.
  virtual bool presence_fixed_at_creation() = 0;
  // 11. A copy.
  virtual PolicyStatus policy_status() = 0;
  // 12. Keys by created_at while migration-required, else empty.
  virtual std::vector<KeyMeta> pending_migration_keys() = 0;
  // 13.
  virtual StoreResult<void> confirm_migration() = 0;
  // 14. The anchor's answer.
  virtual RollbackProtection rollback_protection() = 0;
  // 15. true.
  virtual bool requires_policy_pin() = 0;
  // 16. The anchor's protection_state.
  virtual PolicyAuthentication policy_authentication() = 0;
  // 17.
  virtual StoreResult<void> unlock_policy(const SecretBuffer& policy_pin) = 0;
  // 18. Never fails.
  virtual void lock_policy() = 0;
  // 19.
  virtual StoreResult<void> set_policy_pin(const SecretBuffer& policy_pin) = 0;
  // 20.
  virtual StoreResult<PolicyStatus> retry_policy_load() = 0;
  // 21. The path of the quarantine backup file.
  virtual StoreResult<std::filesystem::path> discard_quarantined_policy() = 0;
};

}  // namespace vorlind
