/*
 * Holds the key store's shared state and the primitives built on it. Each reader copies what it
 * needs under the matching mutex. install_policy swaps in the new map and publishes the status
 * while holding `keys`, and readers check the status under the same lock, so a map is always seen
 * together with its own status. unread_records_ is set only by enter_quarantine_unread and cleared
 * by any later install.
 */
#include "store/tpm_key_store.h"

#include <random>

namespace vorlind {

namespace {

std::uint64_t process_hash_seed() {
  // The seed is drawn once per process, and the static local makes that first draw thread-safe;
  // two draws fill the upper and lower halves.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

// The hash takes a string_view, and together with is_transparent this lets find(string_view) look
// up a key without first building a std::string.
std::size_t SeededKeyIdHash::operator()(std::string_view id) const {
  // FNV-1a from a random start, then a 64-bit finalizer to spread the bits.
  std::uint64_t h = process_hash_seed() ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

TpmKeyStore::TpmKeyStore(std::filesystem::path metadata_path, std::shared_ptr<PolicyAnchor> anchor)
    : metadata_path_(std::move(metadata_path)), anchor_(std::move(anchor)) {}

PolicyStatus TpmKeyStore::read_status() const {
  std::lock_guard policy(policy_mutex_);
  return policy_;
}

PolicyStatus TpmKeyStore::policy_status() { return read_status(); }

std::vector<KeyMeta> TpmKeyStore::sorted_keys() const {
  std::vector<KeyMeta> out;
  {
    std::lock_guard keys(keys_mutex_);
    // The status is read while `keys` is still held, so a map installed just now can never pass
    // under the older "verified" status.
    if (!read_status().is_verified()) return out;
    out.reserve(keys_.size());
    for (const auto& [id, meta] : keys_) out.push_back(meta);
  }
  sort_by_created_at(out);
  return out;
}

std::optional<KeyMeta> TpmKeyStore::get_key(std::string_view id) const {
  std::lock_guard keys(keys_mutex_);
  if (!read_status().is_verified()) return std::nullopt;
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void TpmKeyStore::install_policy(PolicyStatus status, std::vector<KeyMeta> keys) {
  KeyMap fresh;
  fresh.reserve(keys.size());
  for (KeyMeta& meta : keys) {
    // The id is copied first because `meta` itself is moved into the map. With two entries "a",
    // the second replaces the first.
    std::string id = meta.id;
    fresh.insert_or_assign(std::move(id), std::move(meta));
  }
  {
    std::lock_guard keys_lock(keys_mutex_);
    std::swap(keys_, fresh);
    // A new map replaces any earlier unread-records error, and `policy` is taken inside `keys`, as
    // the lock order requires.
    unread_records_.reset();
    std::lock_guard policy(policy_mutex_);
    policy_ = std::move(status);
  }
  // `fresh` now holds the old map; it is released outside the locks.
}

void TpmKeyStore::enter_quarantine(std::string reason, std::vector<KeyMeta> keys) {
  install_policy(PolicyStatus::quarantined(std::move(reason)), std::move(keys));
}

void TpmKeyStore::enter_quarantine_unread(std::string reason, StoreError error) {
  install_policy(PolicyStatus::quarantined(std::move(reason)), {});
  // This must come after install_policy, because install_policy resets unread_records_.
  std::lock_guard keys_lock(keys_mutex_);
  unread_records_ = std::move(error);
}

std::optional<StoreError> TpmKeyStore::unread_records() const {
  std::lock_guard keys_lock(keys_mutex_);
  return unread_records_;
}

// lock_keys() holds `keys` for the whole change. Calling this while already holding a KeyMapLock
// would block forever, because std::mutex is not recursive.
void TpmKeyStore::set_policy_status(PolicyStatus status) { lock_keys().set_status(std::move(status)); }

std::vector<KeyMeta> TpmKeyStore::KeyMapLock::sorted_all() const {
  std::vector<KeyMeta> out;
  // No status check is made here; the KeyMapLock's held mutex is the only guard.
  out.reserve(store_->keys_.size());
  for (const auto& [id, meta] : store_->keys_) out.push_back(meta);
  sort_by_created_at(out);
  return out;
}

PolicyStatus TpmKeyStore::KeyMapLock::status() const { return store_->read_status(); }

void TpmKeyStore::KeyMapLock::set_status(PolicyStatus status) {
  std::lock_guard policy(store_->policy_mutex_);
  store_->policy_ = std::move(status);
}

std::uint64_t TpmKeyStore::epoch() const {
  std::lock_guard lock(epoch_mutex_);
  return epoch_;
}

void TpmKeyStore::set_epoch(std::uint64_t epoch) {
  std::lock_guard lock(epoch_mutex_);
  epoch_ = epoch;
}

}  // namespace vorlind
