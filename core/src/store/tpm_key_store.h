#pragma once
// TpmKeyStore: the key store's state (metadata path, policy anchor, key map,
// policy status, epoch; each behind its own lock) and the key-map primitives
// that every key and policy operation is built on.
//
// The KeyStore operations are members of this class too, defined by topic in
// their own files (key operations, policy operations, loading); each
// declaration below matches KeyStore's. The class is meant to become
// `final : public KeyStore` (with `override` on those members) once all of
// them are defined; until then it is a plain class so each file links and
// tests on its own.
//
// Locks: `keys` before `epoch`, before the anchor's own lock and before
// `policy`; nothing is locked while `policy` is held. Status changes are
// published while `keys` is held and readers check the status while holding
// `keys`, so no reader ever pairs a newly installed key map with an older
// "verified" status.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/key_meta.h"
#include "store/key_store.h"
#include "store/policy_anchor.h"
#include "store/policy_types.h"
#include "store/store_error.h"

namespace vorlind {

// Hash over key ids with a per-process random seed: the map's iteration
// order means nothing, so every list is sorted before it leaves the store.
struct SeededKeyIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const;
};

class TpmKeyStore {
 public:
  using KeyMap = std::unordered_map<std::string, KeyMeta, SeededKeyIdHash, std::equal_to<>>;

  // Empty map, epoch 0, status quarantined("policy has not been loaded").
  TpmKeyStore(std::filesystem::path metadata_path, std::shared_ptr<PolicyAnchor> anchor);
  TpmKeyStore(const TpmKeyStore&) = delete;
  TpmKeyStore& operator=(const TpmKeyStore&) = delete;

  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  PolicyAnchor& anchor() const { return *anchor_; }
  const std::shared_ptr<PolicyAnchor>& shared_anchor() const { return anchor_; }

  // ---- Key-map primitives ---------------------------------------------

  // A copy of the status (also KeyStore operation 11).
  PolicyStatus policy_status();
  // Copies of all keys by created_at while verified; otherwise empty.
  std::vector<KeyMeta> sorted_keys() const;
  // A copy of the key stored under exactly this id, while verified.
  std::optional<KeyMeta> get_key(std::string_view id) const;
  // Replaces the whole map (a later entry with the same id wins) and the
  // status, published together.
  void install_policy(PolicyStatus status, std::vector<KeyMeta> keys);
  // install_policy with quarantined(reason).
  void enter_quarantine(std::string reason, std::vector<KeyMeta> keys);
  // Changes only the status, published like install_policy (while not
  // holding lock_keys(); with it, use KeyMapLock::set_status).
  void set_policy_status(PolicyStatus status);

  // Exclusive use of the key map, for operations that insert or delete a key
  // and re-seal under the `keys` lock. Status changes made through it are
  // published together with the map it guards.
  class KeyMapLock {
   public:
    KeyMap& map() { return store_->keys_; }
    const KeyMap& map() const { return store_->keys_; }
    // Every key regardless of the status, by created_at.
    std::vector<KeyMeta> sorted_all() const;
    PolicyStatus status() const;
    void set_status(PolicyStatus status);

   private:
    friend class TpmKeyStore;
    explicit KeyMapLock(TpmKeyStore& store) : store_(&store), lock_(store.keys_mutex_) {}
    TpmKeyStore* store_;
    std::unique_lock<std::mutex> lock_;
  };
  KeyMapLock lock_keys() { return KeyMapLock(*this); }

  // The epoch of the metadata last loaded or sealed (0 before).
  std::uint64_t epoch() const;
  void set_epoch(std::uint64_t epoch);

  // ---- KeyStore key operations (1-10) ------------------------------------
  StoreResult<std::vector<KeyMeta>> list_keys();
  StoreResult<std::vector<KeyMeta>> list_signing_keys();
  StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request);
  StoreResult<void> delete_key(std::string_view id);
  StoreResult<void> set_require_hello(std::string_view id, bool require);
  StoreResult<std::vector<std::uint8_t>> sign(std::string_view id, std::span<const std::uint8_t> data,
                                              const std::optional<SecretBuffer>& pin, std::uint32_t flags);
  std::vector<KeyAlgorithm> supported_algorithms();
  bool pin_supported();
  StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t> public_blob);
  bool presence_fixed_at_creation();

  // ---- KeyStore policy operations (12-21; 11 is policy_status above) ------
  std::vector<KeyMeta> pending_migration_keys();
  StoreResult<void> confirm_migration();
  RollbackProtection rollback_protection();
  bool requires_policy_pin();
  PolicyAuthentication policy_authentication();
  StoreResult<void> unlock_policy(const SecretBuffer& policy_pin);
  void lock_policy();
  StoreResult<void> set_policy_pin(const SecretBuffer& policy_pin);
  StoreResult<PolicyStatus> retry_policy_load();
  StoreResult<std::filesystem::path> discard_quarantined_policy();

  // Further members (loading, sealing, quarantine helpers) are added here by
  // the files that define them.

 private:
  PolicyStatus read_status() const;  // under `policy`

  const std::filesystem::path metadata_path_;
  const std::shared_ptr<PolicyAnchor> anchor_;

  mutable std::mutex keys_mutex_;
  KeyMap keys_;

  mutable std::mutex policy_mutex_;
  PolicyStatus policy_ = PolicyStatus::quarantined(std::string(kPolicyNotLoaded));

  mutable std::mutex epoch_mutex_;
  std::uint64_t epoch_ = 0;
};

}  // namespace vorlind
