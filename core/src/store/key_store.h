#pragma once
// The interface through which the agent and the desktop shell reach the key
// store. One shared object (a TpmKeyStore) implements it. Listing and lookup
// answer only while the policy status is verified.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_meta.h"
#include "store/policy_types.h"
#include "store/store_error.h"
#include "util/secret_buffer.h"

namespace vorlind {

// A user key file that loading found under no record of a verified key list
// and moved aside (never deleted), or failed to move.
struct SetAsideKeyFile {
  std::string id;     // the file's name: the key's id
  std::string path;   // where it went (valid UTF-8); empty when the move failed
  std::string error;  // why the move failed (the file stays in place); empty when it moved
};

// What a discard did. Once it has resealed "keys.json" it has happened and
// answers this, also when a later step (the high-water mark, the enrollment
// marker) failed: that failure is `failure_after`, and the policy status
// shows it too.
struct DiscardOutcome {
  std::filesystem::path backup;  // the quarantine backup it wrote
  std::size_t resealed = 0;      // keys in the resealed list
  std::size_t without_record = 0;  // of those, keys that came back without a record ("recovered-…"): they cannot sign
  bool new_policy_pin = false;   // it made a new policy key: the PIN it was given is the global policy PIN now
  std::optional<StoreError> failure_after;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // All keys by created_at, require_hello reported true; empty unless verified. Never fails.
  virtual StoreResult<std::vector<KeyMeta>> list_keys() = 0;
  // list_keys without the keys whose require_pin is false. Never fails.
  virtual StoreResult<std::vector<KeyMeta>> list_signing_keys() = 0;
  // A new TPM key with a PIN under a unique trimmed name, answered once the
  // sealed metadata lists it.
  virtual StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request) = 0;
  // Removes the key from the sealed metadata, then its TPM key; NotFound
  // for an id that is not listed.
  virtual StoreResult<void> delete_key(std::string_view id) = 0;
  // Always Other "protection is fixed at creation on Windows; make a new key".
  virtual StoreResult<void> set_require_hello(std::string_view id, bool require) = 0;
  // The SSH signature blob. Runs on the blocking pool (TPM work).
  virtual StoreResult<std::vector<std::uint8_t>> sign(std::string_view id, std::span<const std::uint8_t> data,
                                                      const std::optional<SecretBuffer>& pin,
                                                      std::uint32_t flags) = 0;
  // Refuses while a signature cannot work whatever PIN is typed (the TPM
  // locks every key after too many wrong PINs), saying so; asked before the
  // user is asked for presence and a PIN. Succeeds when that cannot be told.
  virtual StoreResult<void> refuse_while_locked_out() { return {}; }
  // Here the one code EcdsaP256.
  virtual std::vector<KeyAlgorithm> supported_algorithms() = 0;
  // true: every key has a PIN.
  virtual bool pin_supported() = 0;
  // The first list_signing_keys entry whose public_blob equals the blob. Never fails.
  virtual StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t> public_blob) = 0;
  // true: a key's protection is chosen once, when it is made.
  virtual bool presence_fixed_at_creation() = 0;
  // A copy.
  virtual PolicyStatus policy_status() = 0;
  // Keys by created_at while migration-required, else empty.
  virtual std::vector<KeyMeta> pending_migration_keys() = 0;
  // Seals the pending keys under the policy key and makes the status
  // verified; needs a pending migration and a policy PIN set up.
  virtual StoreResult<void> confirm_migration() = 0;
  // The anchor's answer.
  virtual RollbackProtection rollback_protection() = 0;
  // true: the policy is always guarded by a policy PIN.
  virtual bool requires_policy_pin() = 0;
  // The anchor's protection_state.
  virtual PolicyAuthentication policy_authentication() = 0;
  // Checks the PIN's length and unlocks the anchor with it; a refused PIN
  // leaves the policy locked.
  virtual StoreResult<void> unlock_policy(const SecretBuffer& policy_pin) = 0;
  // Forgets the policy PIN. Never fails.
  virtual void lock_policy() = 0;
  // The first set-up of the policy PIN: creates the anchor, writes the
  // enrollment marker and seals the keys; an existing PIN is never changed.
  virtual StoreResult<void> set_policy_pin(const SecretBuffer& policy_pin) = 0;
  // Loads the policy again from the files and answers the new status.
  virtual StoreResult<PolicyStatus> retry_policy_load() = 0;
  // Backs the quarantined metadata up and re-seals it with the keys the TPM
  // still holds; answers the path of the quarantine backup file and what was
  // resealed.
  virtual StoreResult<DiscardOutcome> discard_quarantined_policy() = 0;
  // The key files set aside (or not) since the store was opened, one entry
  // per file, the latest outcome of each, in the order first met. Kept for as
  // long as the store is open, so a window opened later can still name them.
  virtual std::vector<SetAsideKeyFile> set_aside_key_files() { return {}; }
};

}  // namespace vorlind
