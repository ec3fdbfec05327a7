#pragma once
// A key store for agent tests only: ECDSA P-256 keys made by OpenSSL in
// memory, behind the KeyStore interface, so the agent can be tested (and
// benchmarked) without a TPM. Never part of the program.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/key_store.h"

namespace vorlind::testing {

class SoftKeyStore : public KeyStore {
 public:
  struct KeySpec {
    std::string name;
    DestinationMode mode = DestinationMode::Advisory;
    std::vector<std::string> pinned_host_keys;
    std::vector<std::string> hosts;
    bool require_pin = true;
    // When set, sign refuses any other PIN (as the TPM refuses a wrong usage
    // authorization); when absent any PIN, or none, is accepted.
    std::optional<std::string> pin;
  };

  SoftKeyStore();
  ~SoftKeyStore() override;

  // Makes a new key; ids are "vorlind-" + 32 hex digits, creation times rise.
  KeyMeta add_key(const KeySpec& spec);
  // "ecdsa-sha2-nistp256 AAAA... <name>@vorlind"
  std::string public_line(const std::string& key_id) const;
  // The private key as unencrypted PKCS #8 PEM (for loading the same key into
  // ssh-agent in comparisons).
  std::string private_key_pem(const std::string& key_id) const;
  // Listing and lookup answer only while verified (true at first).
  void set_policy_verified(bool verified);
  // Runs inside sign, before signing (to block or throw in tests).
  void set_before_sign(std::function<void()> hook);
  int sign_calls() const;

  StoreResult<std::vector<KeyMeta>> list_keys() override;
  StoreResult<std::vector<KeyMeta>> list_signing_keys() override;
  StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request) override;
  StoreResult<void> delete_key(std::string_view id) override;
  StoreResult<void> set_require_hello(std::string_view id, bool require) override;
  StoreResult<std::vector<std::uint8_t>> sign(std::string_view id, std::span<const std::uint8_t> data,
                                              const std::optional<SecretBuffer>& pin, std::uint32_t flags) override;
  std::vector<KeyAlgorithm> supported_algorithms() override;
  bool pin_supported() override;
  StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t> public_blob) override;
  bool presence_fixed_at_creation() override;
  PolicyStatus policy_status() override;
  std::vector<KeyMeta> pending_migration_keys() override;
  StoreResult<void> confirm_migration() override;
  RollbackProtection rollback_protection() override;
  bool requires_policy_pin() override;
  PolicyAuthentication policy_authentication() override;
  StoreResult<void> unlock_policy(const SecretBuffer& policy_pin) override;
  void lock_policy() override;
  StoreResult<void> set_policy_pin(const SecretBuffer& policy_pin) override;
  StoreResult<PolicyStatus> retry_policy_load() override;
  StoreResult<DiscardOutcome> discard_quarantined_policy() override;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> keys_;  // in creation order
  bool verified_ = true;
  std::function<void()> before_sign_;
  int sign_calls_ = 0;
};

}  // namespace vorlind::testing
