#pragma once
// TpmKeyStore: the key store's state (metadata path, policy anchor, key map,
// policy status, epoch; each behind its own lock) and the key-map primitives
// that every key and policy operation is built on.
//
// The KeyStore operations are members of this class too, defined by topic in
// their own files (key operations, policy operations, loading).
//
// Locks: the key-file lock before `keys`; `keys` before `epoch`, before the
// anchor's own lock and before `policy`; nothing is locked while `policy` is
// held. Status changes are published while `keys` is held and readers check
// the status while holding `keys`, so no reader ever pairs a newly installed
// key map with an older "verified" status.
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

#include "platform/tpm/tpm_layer.h"
#include "store/key_meta.h"
#include "store/key_store.h"
#include "store/metadata_watch.h"
#include "store/policy_anchor.h"
#include "store/policy_types.h"
#include "store/store_error.h"
#include "store/store_lock.h"

namespace vorlind {

// Hash over key ids with a per-process random seed: the map's iteration
// order means nothing, so every list is sorted before it leaves the store.
struct SeededKeyIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const;
};

class TpmKeyStore final : public KeyStore {
 public:
  using KeyMap = std::unordered_map<std::string, KeyMeta, SeededKeyIdHash, std::equal_to<>>;

  // Empty map, epoch 0, status quarantined("policy has not been loaded").
  TpmKeyStore(std::filesystem::path metadata_path, std::shared_ptr<PolicyAnchor> anchor);
  TpmKeyStore(const TpmKeyStore&) = delete;
  TpmKeyStore& operator=(const TpmKeyStore&) = delete;

  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  // What "keys.json" held when it was last loaded or sealed: loading records
  // it, a seal checks it before replacing the file.
  MetadataWatch& metadata_watch() { return metadata_watch_; }
  // The data folder's store lock, held for as long as this store exists.
  void keep_lock(StoreLock lock) { lock_ = std::move(lock); }
  PolicyAnchor& anchor() const { return *anchor_; }
  const std::shared_ptr<PolicyAnchor>& shared_anchor() const { return anchor_; }

  // ---- Key-map primitives ---------------------------------------------

  // A copy of the status (also the KeyStore policy_status).
  PolicyStatus policy_status() override;
  // Copies of all keys by created_at while verified; otherwise empty.
  std::vector<KeyMeta> sorted_keys() const;
  // A copy of the key stored under exactly this id, while verified.
  std::optional<KeyMeta> get_key(std::string_view id) const;
  // Replaces the whole map (a later entry with the same id wins) and the
  // status, published together.
  void install_policy(PolicyStatus status, std::vector<KeyMeta> keys);
  // install_policy with quarantined(reason).
  void enter_quarantine(std::string reason, std::vector<KeyMeta> keys);
  // A quarantine whose records could not be gathered: reading "keys.json"
  // failed with `error`. A discard reads them again and fails with the error
  // of that read while it still fails, never going on without them.
  void enter_quarantine_unread(std::string reason, StoreError error);
  // The error of that read, while the store is in such a quarantine.
  std::optional<StoreError> unread_records() const;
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
    // For a map replaced through map(): the records are read now.
    void forget_unread_records() { store_->unread_records_.reset(); }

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

  // ---- KeyStore key operations -------------------------------------------
  StoreResult<std::vector<KeyMeta>> list_keys() override;
  StoreResult<std::vector<KeyMeta>> list_signing_keys() override;
  StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request) override;
  StoreResult<void> delete_key(std::string_view id) override;
  StoreResult<void> set_require_hello(std::string_view id, bool require) override;
  StoreResult<std::vector<std::uint8_t>> sign(std::string_view id, std::span<const std::uint8_t> data,
                                              const std::optional<SecretBuffer>& pin, std::uint32_t flags) override;
  std::vector<KeyAlgorithm> supported_algorithms() override;
  StoreResult<void> refuse_while_locked_out() override;
  bool pin_supported() override;
  StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t> public_blob) override;
  bool presence_fixed_at_creation() override;

  // ---- KeyStore policy operations (policy_status is above) ----------------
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

  // ---- Helpers of the key and policy operations --------------------------

  // Adds one key and re-seals, or changes nothing (the previous entry under
  // the same id is restored when the seal fails before "keys.json" is
  // replaced). A seal that failed after replacing it (the mark write) keeps
  // the key in the map, as in the file, and sets `metadata_written`. Locks
  // the anchor at the end.
  StoreResult<void> insert_key(KeyMeta meta, bool* metadata_written = nullptr);
  // Copies of all keys in the map by created_at, whatever the status.
  std::vector<KeyMeta> snapshot_keys();
  // A change of the key list is in "keys.json", and `error` struck after
  // it (the status already shows it): a line on standard error says both.
  void report_failure_after_listing(const std::string& done, const StoreError& error);
  // While verified: sets aside the user key files that the key map does not
  // list (the layer moves them where nothing of the program reads them, and
  // never deletes one), so a later discard never brings back a key that was
  // deleted or never completed. Such files are leftovers of a create or
  // delete interrupted between its TPM step and its seal, or the keys of a
  // newer list that an older one replaced (a restored backup). A file that
  // cannot be set aside now is tried again at the next load.
  void set_aside_unlisted_key_files();
  std::vector<SetAsideKeyFile> set_aside_key_files() override;

  // The TPM key storage the key operations use (the process's real TPM
  // unless a test substitutes a scripted one).
  platform::KeyStorageLayer& key_storage() const;
  void use_key_storage(platform::KeyStorageLayer& layer) { key_storage_ = &layer; }

  // Further members (loading, sealing, quarantine helpers) are added here by
  // the files that define them.

 private:
  PolicyStatus read_status() const;  // under `policy`

  const std::filesystem::path metadata_path_;
  const std::shared_ptr<PolicyAnchor> anchor_;

  // Creates and deletes of this process that are between their TPM step and
  // their seal: while any is, a key file may belong to a key not yet sealed,
  // so no unlisted file is set aside. The count and that whole scan are
  // guarded by `key_files_mutex_`, taken before `keys`. Other processes are
  // kept out by the store's single-writer lock.
  std::mutex key_files_mutex_;
  int key_file_changes_ = 0;
  class KeyFileChange;
  // What set_aside_unlisted_key_files did. A lock of its own, taken last:
  // readers (the window) never wait for a scan of the key folder.
  std::mutex set_aside_mutex_;
  std::vector<SetAsideKeyFile> set_aside_;

  mutable std::mutex keys_mutex_;
  KeyMap keys_;
  std::optional<StoreError> unread_records_;  // under `keys`; see enter_quarantine_unread

  mutable std::mutex policy_mutex_;
  PolicyStatus policy_ = PolicyStatus::quarantined(std::string(kPolicyNotLoaded));

  mutable std::mutex epoch_mutex_;
  std::uint64_t epoch_ = 0;

  platform::KeyStorageLayer* key_storage_ = nullptr;  // null: the system TPM

  // The policy PIN that unlock_policy was given while the anchor is damaged:
  // no PIN can be checked against it any more, and only a discard uses this
  // one, for the new anchor. Wiped by lock_policy and by that discard.
  std::mutex new_policy_pin_mutex_;
  std::optional<SecretBuffer> new_policy_pin_;
  void forget_new_policy_pin();
  std::optional<SecretBuffer> take_new_policy_pin();
  bool holds_new_policy_pin();
  // Discard for a damaged anchor: the keys' records go into an unsigned key
  // list, the old anchor is set aside, and set-up makes a new one with `pin`.
  StoreResult<DiscardOutcome> discard_with_new_anchor(std::vector<KeyMeta> recovered, const SecretBuffer& pin);
  // The end of a first set-up: a new anchor with `pin`, the marker, and the
  // keys sealed under it, confirmed; the map becomes `keys`. Once keys.json
  // is sealed it succeeds: a failure after that (the mark) shows in the
  // status, on standard error (saying `done`) and in `failure_after`.
  StoreResult<void> complete_set_up(const SecretBuffer& pin, std::vector<KeyMeta> keys, const std::string& done,
                                    std::optional<StoreError>* failure_after = nullptr);
  // The anchor has its salt but sealed nothing (a failed first set-up), and
  // the store is not verified.
  bool left_by_failed_set_up();

  MetadataWatch metadata_watch_;
  std::optional<StoreLock> lock_;
};

// The cleaned host patterns of a new key: trimmed; empty entries, entries
// over 253 bytes, a lone "*" and entries with characters other than ASCII
// letters, digits, "*?.-_" dropped; exact duplicates dropped; order kept.
std::vector<std::string> normalize_host_patterns(const std::vector<std::string>& hosts);

// The hosts a user typed for a new key, checked before they are cleaned: an
// entry that normalize_host_patterns would drop although it names something
// (a server on another port, a character a host name never has, an over-long
// name, or a lone "*" for a strict key) is refused with a text that names it
// and says what to do, instead of leaving a key bound to fewer hosts than
// asked. Empty entries and repeats pass: dropping them loses nothing.
Result<void, std::string> check_typed_hosts(const std::vector<std::string>& hosts, bool strict);

// How to bind a key to a server on a port other than 22: known_hosts records
// it as "[host]:port", a form no key can name, so it gets a name of its own.
inline constexpr std::string_view kOtherPortAdvice =
    "give the server a name of its own in ~/.ssh/config (Host NAME, HostName, Port and HostKeyAlias NAME), "
    "connect once with ssh NAME so known_hosts records its key under NAME, and type NAME as the host";

// The recovered keys with name, created_at, PIN settings, hosts, destination
// mode and pinned host keys carried over from the first snapshot key with the
// same id and public blob; a key without one stays advisory, with no hosts
// (`without_record`, when given, counts those).
std::vector<KeyMeta> merge_recovered_keys(std::vector<KeyMeta> recovered, const std::vector<KeyMeta>& snapshot,
                                          std::size_t* without_record = nullptr);

}  // namespace vorlind
