// TpmKeyStore policy operations: status queries, unlock and lock, the first
// policy-PIN set-up, confirming a migration, and discarding quarantined
// metadata with recovery of the keys that still exist in the TPM.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "store/atomic_write.h"
#include "store/data_directory.h"
#include "store/policy_loading.h"
#include "store/quarantine_backup.h"
#include "store/sealed_metadata.h"
#include "store/sealing.h"
#include "store/secret_rules.h"
#include "store/tpm_key_store.h"
#include "tpm/cng_keys.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// "recovered-" and the first 8 bytes of the part after the last "-" (the
// whole part when it is shorter, or when 8 bytes would cut a character).
std::string recovered_key_name(std::string_view id) {
  std::string_view tail = id;
  if (auto dash = id.rfind('-'); dash != std::string_view::npos) tail = id.substr(dash + 1);
  constexpr std::size_t kTake = 8;
  if (tail.size() > kTake && (static_cast<unsigned char>(tail[kTake]) & 0xC0) != 0x80) tail = tail.substr(0, kTake);
  return "recovered-" + std::string(tail);
}

std::string_view recovered_algorithm(KeyAlgorithm kind) {
  switch (kind) {
    case KeyAlgorithm::Ed25519:
      return "ssh-ed25519";
    case KeyAlgorithm::Rsa2048:
      return "ssh-rsa";
    default:
      return "ecdsa-sha2-nistp256";
  }
}

// The keys that still exist in the TPM, as records that cannot sign. A key
// file that is not a key (malformed) is skipped; one that cannot be read
// fails the whole recovery.
StoreResult<std::vector<KeyMeta>> recover_tpm_keys(platform::KeyStorageLayer& layer) {
  auto provider = open_provider(layer);
  if (!provider) return unexpected(std::move(provider).error());
  auto names = enumerate_tpm_keys(*provider);
  if (!names) return unexpected(std::move(names).error());
  std::vector<KeyMeta> recovered;
  for (const std::string& name : *names) {
    auto key = open_cng_key(*provider, name, kUserKeyOpenFlags);
    if (!key) {
      // A file that cannot be read now (an I/O error) may well be whole:
      // skipping it would drop its key from the new list, record and all.
      if (key.error().kind() == StoreErrorKind::Io) return unexpected(std::move(key).error());
      continue;
    }
    auto exported = export_public_blob(*key);
    if (!exported) continue;
    KeyMeta meta;
    meta.id = name;
    meta.name = recovered_key_name(name);
    meta.algorithm = std::string(recovered_algorithm(exported->kind));
    meta.public_blob = std::move(exported->blob);
    meta.created_at = UtcTimestamp::now();
    meta.require_hello = true;
    meta.require_pin = false;
    meta.pin_kdf.reset();
    meta.destination_mode = DestinationMode::Advisory;
    recovered.push_back(std::move(meta));
  }
  return recovered;
}

StoreResult<void> remove_marker(const fs::path& marker_path) {
  if (::unlink(marker_path.c_str()) != 0 && errno != ENOENT) return unexpected(io_error_at(marker_path, errno));
  return {};
}

}  // namespace

std::vector<KeyMeta> TpmKeyStore::snapshot_keys() { return lock_keys().sorted_all(); }

std::vector<KeyMeta> merge_recovered_keys(std::vector<KeyMeta> recovered, const std::vector<KeyMeta>& snapshot,
                                          std::size_t* without_record) {
  if (without_record != nullptr) *without_record = 0;
  for (KeyMeta& key : recovered) {
    bool matched = false;
    for (const KeyMeta& known : snapshot) {
      if (known.id != key.id || known.public_blob != key.public_blob) continue;
      key.name = known.name;
      key.created_at = known.created_at;
      key.require_hello = known.require_hello;
      key.require_pin = known.require_pin;
      key.pin_kdf = known.pin_kdf;
      // Kept as the record has them: dropping a restriction would let a
      // strict key sign for any destination, and keeping even a tampered one
      // never lets a key sign for more than dropping it would.
      key.hosts = known.hosts;
      key.destination_mode = known.destination_mode;
      key.pinned_host_keys = known.pinned_host_keys;
      matched = true;
      break;
    }
    if (matched) continue;
    if (without_record != nullptr) ++*without_record;
    // Without a record: no destinations (it cannot sign either).
    key.hosts.clear();
    key.destination_mode = DestinationMode::Advisory;
    key.pinned_host_keys.clear();
  }
  return recovered;
}

std::vector<KeyMeta> TpmKeyStore::pending_migration_keys() {
  auto held = lock_keys();
  if (held.status().kind != PolicyStatusKind::MigrationRequired) return {};
  return held.sorted_all();
}

RollbackProtection TpmKeyStore::rollback_protection() { return anchor().rollback_protection(); }

bool TpmKeyStore::requires_policy_pin() { return true; }

bool TpmKeyStore::left_by_failed_set_up() {
  return !policy_status().is_verified() && anchor().key_status().kind == AnchorStatusKind::Present &&
         anchor_never_sealed(*this);
}

PolicyAuthentication TpmKeyStore::policy_authentication() {
  PolicyAuthentication answer = anchor().protection_state();
  // A key left by an interrupted first set-up counts as none: set-up is
  // still to do (set_policy_pin replaces that key).
  if (answer.kind == PolicyAuthenticationKind::ReenrollmentRequired && nothing_sealed_at(metadata_path())) {
    return PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired);
  }
  if ((answer.kind == PolicyAuthenticationKind::Locked || answer.kind == PolicyAuthenticationKind::Unlocked) &&
      left_by_failed_set_up()) {
    return PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired);
  }
  // A damaged anchor with the PIN that the discard will make the new one.
  if (answer.kind == PolicyAuthenticationKind::Locked && holds_new_policy_pin()) {
    return PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked);
  }
  return answer;
}

void TpmKeyStore::forget_new_policy_pin() { (void)take_new_policy_pin(); }

std::optional<SecretBuffer> TpmKeyStore::take_new_policy_pin() {
  std::optional<SecretBuffer> taken;
  std::lock_guard guard(new_policy_pin_mutex_);
  taken.swap(new_policy_pin_);
  return taken;
}

bool TpmKeyStore::holds_new_policy_pin() {
  std::lock_guard guard(new_policy_pin_mutex_);
  return new_policy_pin_.has_value();
}

StoreResult<void> TpmKeyStore::unlock_policy(const SecretBuffer& policy_pin) {
  // A refused PIN always leaves the policy locked.
  anchor().lock();
  forget_new_policy_pin();
  if (auto checked = check_secret_length(policy_pin, kPolicyPinRule); !checked) return checked;
  // A damaged anchor can check no PIN (its key or the salt of its PIN is
  // gone). The PIN given is kept for the one operation that can use it: the
  // discard that makes a new anchor, where it becomes the policy PIN. Every
  // other change still fails, since nothing can be signed.
  AnchorStatus status = anchor().key_status();
  if (status.kind == AnchorStatusKind::Damaged) {
    std::lock_guard guard(new_policy_pin_mutex_);
    new_policy_pin_ = policy_pin;
    return {};
  }
  // Whatever could not be read or asked now is the answer, not a PIN tried
  // against a key that may not be the policy key's.
  if (status.kind == AnchorStatusKind::Unavailable) {
    return unexpected(StoreError::other("the key policy is unavailable: " + status.message));
  }
  return anchor().unlock(policy_pin);
}

void TpmKeyStore::lock_policy() {
  anchor().lock();
  forget_new_policy_pin();
}

StoreResult<void> TpmKeyStore::confirm_migration() {
  AnchorLockAtEnd lock_anchor(anchor());
  if (policy_status().kind != PolicyStatusKind::MigrationRequired) {
    return unexpected(StoreError::other("there is no pending policy migration"));
  }
  auto lacks = anchor().lacks_policy_pin();
  if (!lacks) return unexpected(std::move(lacks).error());
  if (*lacks) return unexpected(StoreError::policy_authentication_required());
  if (auto sealed = seal_and_save(*this, snapshot_keys(), PolicyMigration::Confirmed); !sealed) return sealed;
  set_policy_status(PolicyStatus::verified());
  return {};
}

StoreResult<void> TpmKeyStore::set_policy_pin(const SecretBuffer& policy_pin) {
  AnchorLockAtEnd lock_anchor(anchor());
  PolicyAnchor& policy_anchor = anchor();
  if (auto checked = check_secret_length(policy_pin, kPolicyPinRule); !checked) return checked;

  const PolicyAuthenticationKind authentication = policy_anchor.protection_state().kind;
  if (authentication == PolicyAuthenticationKind::ReenrollmentRequired) {
    // An anchor key that never got its salt, with nothing sealed under it, is
    // what an interrupted first set-up leaves: it can never sign, so it is
    // removed and the set-up starts afresh. Anything sealed keeps the
    // re-enrollment state.
    if (!nothing_sealed_at(metadata_path())) return unexpected(StoreError::policy_reenrollment_required());
    if (auto removed = policy_anchor.remove_unsalted_key(); !removed) return removed;
  } else if ((authentication == PolicyAuthenticationKind::Locked ||
              authentication == PolicyAuthenticationKind::Unlocked) &&
             left_by_failed_set_up()) {
    // A first set-up that failed after storing the salt: its anchor sealed
    // nothing, so it is set aside and the set-up starts afresh (with the PIN
    // given now, as the user was told the first one was not set). Its marker
    // goes first: beside a marker, a policy key file that is gone was lost.
    if (auto unmarked = remove_marker(enrollment_marker_path(metadata_path())); !unmarked) return unmarked;
    if (auto retired = policy_anchor.retire(); !retired) return retired;
  }
  if (policy_anchor.protection_state().kind != PolicyAuthenticationKind::SetupRequired) {
    PolicyStatus status = policy_status();
    if (status.kind != PolicyStatusKind::Quarantined) {
      return unexpected(StoreError::other("changing an existing global policy PIN is not supported"));
    }
    // What leaves the quarantine is a discard: the detail of a damaged
    // anchor says with which PIN.
    if (policy_anchor.key_status().kind == AnchorStatusKind::Damaged) {
      return unexpected(StoreError::policy_invalid(std::move(status.detail)));
    }
    return unexpected(StoreError::other(
        "the global policy PIN is already set and the key policy is quarantined: discard the quarantined policy "
        "with that policy PIN"));
  }

  PolicyStatus status = policy_status();
  switch (status.kind) {
    case PolicyStatusKind::Unavailable:
    case PolicyStatusKind::Quarantined:
      return unexpected(StoreError::policy_invalid(std::move(status.detail)));
    case PolicyStatusKind::MigrationRequired: {
      auto lacks = policy_anchor.lacks_policy_pin();
      if (!lacks) return unexpected(std::move(lacks).error());
      if (!*lacks && policy_anchor.key_status().kind != AnchorStatusKind::Absent) {
        return unexpected(StoreError::policy_migration_required());
      }
      break;
    }
    case PolicyStatusKind::Verified:
      break;
  }

  return complete_set_up(policy_pin, snapshot_keys(), "the global policy PIN was set and the keys were sealed");
}

StoreResult<void> TpmKeyStore::complete_set_up(const SecretBuffer& policy_pin, std::vector<KeyMeta> keys,
                                               const std::string& done, std::optional<StoreError>* failure_after) {
  PolicyAnchor& policy_anchor = anchor();
  AnchorStatus anchor_status = policy_anchor.key_status();
  switch (anchor_status.kind) {
    case AnchorStatusKind::Unavailable:
    case AnchorStatusKind::Damaged:
      return unexpected(StoreError::policy_invalid(std::move(anchor_status.message)));
    case AnchorStatusKind::Present:
      return unexpected(StoreError::policy_reenrollment_required());
    case AnchorStatusKind::Absent:
      if (auto created = policy_anchor.create(policy_pin); !created) return created;
      break;
  }
  if (policy_anchor.key_status().kind != AnchorStatusKind::Present) {
    return unexpected(StoreError::crypto("policy PIN setup did not produce an available anchor"));
  }

  // A mark left by an earlier anchor (a TPM reset with the vault kept) cannot
  // verify against the new key; it counts as no mark, or set-up could never
  // complete. Other failures are real errors.
  auto mark = policy_anchor.read_high_water_mark();
  std::uint64_t base = 0;
  if (mark) {
    base = mark->value_or(0);
  } else if (mark.error().kind() != StoreErrorKind::PolicyInvalid) {
    return unexpected(std::move(mark).error());
  }
  set_epoch(base);

  if (auto marked = write_enrollment_marker(*this); !marked) return marked;
  bool written = false;
  PolicyStatus after = PolicyStatus::verified();
  if (auto sealed = seal_and_save(*this, keys, PolicyMigration::Confirmed, nullptr, &written); !sealed) {
    if (!written) return sealed;
    // keys.json is sealed under the new policy key: the set-up has happened,
    // and its PIN is the policy PIN. The mark it could not write after the
    // seal is written by the next seal; loading adopts this first seal
    // without it. Until then the status shows the failure.
    report_failure_after_listing(done, sealed.error());
    after = policy_status();
    if (failure_after != nullptr) *failure_after = sealed.error();
  }
  // The map and the status together: a discard replaces the map here.
  install_policy(std::move(after), std::move(keys));
  return {};
}

StoreResult<DiscardOutcome> TpmKeyStore::discard_quarantined_policy() {
  AnchorLockAtEnd lock_anchor(anchor());
  PolicyAnchor& policy_anchor = anchor();
  // Wiped when the discard ends, however it ends.
  const std::optional<SecretBuffer> new_policy_pin = take_new_policy_pin();

  auto recovered = recover_tpm_keys(key_storage());
  if (!recovered) return unexpected(std::move(recovered).error());

  if (PolicyStatus status = policy_status(); status.kind != PolicyStatusKind::Quarantined) {
    if (status.kind == PolicyStatusKind::Unavailable) {
      return unexpected(StoreError::other("nothing was discarded: the key policy is unavailable: " + status.detail));
    }
    return unexpected(StoreError::other("policy metadata is not quarantined"));
  }
  // Records that loading could not read are read now: a discard without
  // them would leave every key without its PIN settings. While they still
  // cannot be read, the discard fails and changes nothing.
  if (unread_records()) {
    auto records = salvage_metadata_keys(metadata_path());
    if (!records) return unexpected(std::move(records).error());
    enter_quarantine(policy_status().detail, std::move(*records));
  }
  if (policy_anchor.key_status().kind == AnchorStatusKind::Damaged) {
    if (!new_policy_pin) return unexpected(StoreError::policy_authentication_required());
    return discard_with_new_anchor(std::move(*recovered), *new_policy_pin);
  }
  PolicyAuthentication authentication = policy_anchor.protection_state();
  switch (authentication.kind) {
    case PolicyAuthenticationKind::ReenrollmentRequired:
      return unexpected(StoreError::policy_reenrollment_required());
    case PolicyAuthenticationKind::Locked:
      return unexpected(StoreError::policy_authentication_required());
    case PolicyAuthenticationKind::Unavailable:
      return unexpected(StoreError::policy_invalid(std::move(authentication.detail)));
    default:
      break;
  }
  // Metadata is only ever re-sealed by the anchor that sealed it.
  if (AnchorStatus status = policy_anchor.key_status(); status.kind != AnchorStatusKind::Present) {
    std::string refusal = "the original policy anchor is not available; refusing to re-anchor";
    // One that cannot be read or asked now is not gone: what failed is named.
    if (status.kind == AnchorStatusKind::Unavailable) refusal += ": " + status.message;
    return unexpected(StoreError::policy_invalid(std::move(refusal)));
  }

  PolicyStatus now = policy_status();
  std::string reason = now.kind == PolicyStatusKind::Quarantined ? now.detail : std::string();

  // Known before the refused file is backed up, and replaced by the seal.
  const std::uint64_t refused_epoch = verified_sealed_epoch(*this).value_or(0);
  auto backup_path =
      back_up_refused_metadata(metadata_path(), enrollment_marker_path(metadata_path()), reason);
  if (!backup_path) return unexpected(std::move(backup_path).error());
  // The refused file is in its backup now (or moved aside whole): the seal
  // below replaces what is left at the path, which is what was backed up.
  metadata_watch().remember_on_disk(metadata_path());

  // Every file sealed before lies at most two above the mark (a seal whose
  // mark write failed, adopted by loading). The new seal goes three above it
  // and retires the two epochs below, so none of those files can be put back
  // and verify (seal_and_save first catches the mark up to base + 1).
  auto mark = policy_anchor.read_high_water_mark();
  std::uint64_t base = epoch();
  if (mark && *mark) {
    base = **mark;
  } else if (!mark && mark.error().kind() != StoreErrorKind::PolicyInvalid) {
    return unexpected(std::move(mark).error());
  } else {
    // No mark to go by (lost or damaged): the refused file, when this anchor
    // sealed it, was sealed at most two above it, so sealing above that
    // file's epoch still retires it and every file before it.
    base = std::max(base, refused_epoch);
  }
  if (base > std::numeric_limits<std::uint64_t>::max() - 3) {
    return unexpected(StoreError::policy_invalid("policy epoch exhausted"));
  }
  set_epoch(base + 2);

  auto lacks = policy_anchor.lacks_policy_pin();
  if (!lacks) return unexpected(std::move(lacks).error());

  DiscardOutcome outcome;
  outcome.backup = std::move(*backup_path);
  std::vector<KeyMeta> merged = merge_recovered_keys(std::move(*recovered), snapshot_keys(), &outcome.without_record);
  outcome.resealed = merged.size();
  const PolicyMigration migration = *lacks ? PolicyMigration::Pending : PolicyMigration::Confirmed;
  bool written = false;
  PolicyStatus after = *lacks ? PolicyStatus::migration_required() : PolicyStatus::verified();
  const std::string done = "the quarantined policy was discarded";
  if (auto sealed = seal_and_save(*this, merged, migration, nullptr, &written); !sealed) {
    if (!written) return unexpected(std::move(sealed).error());
    // The new keys.json is in place: the discard has happened (the next
    // load adopts that file). The failed mark has set the status, which
    // stays what it shows.
    report_failure_after_listing(done, sealed.error());
    after = policy_status();
    outcome.failure_after = std::move(sealed).error();
  }
  if (auto marked = write_enrollment_marker(*this); !marked) {
    // So has it here. The marker stays as it was (or absent, which loading
    // writes anew); until loading has checked it again, the status says
    // what failed.
    report_failure_after_listing(done, marked.error());
    if (!outcome.failure_after) {
      after = PolicyStatus::unavailable("policy enrollment marker write failed: " + format_store_error(marked.error()));
      outcome.failure_after = std::move(marked).error();
    }
  }

  install_policy(std::move(after), std::move(merged));
  return outcome;
}

}  // namespace vorlind

namespace vorlind {
namespace {

// The records as an unsigned key list in place of "keys.json": what a store
// without an anchor offers for sealing.
StoreResult<void> write_unsealed_key_list(TpmKeyStore& store, const std::vector<KeyMeta>& keys) {
  auto json = serialize_legacy_metadata(keys);
  if (!json) return unexpected(StoreError::other("serialize key metadata: " + json.error()));
  if (auto unchanged = store.metadata_watch().check_unchanged(store.metadata_path()); !unchanged) {
    return unexpected(std::move(unchanged).error());
  }
  if (auto written = write_atomically(store.metadata_path(), *json); !written) return written;
  store.metadata_watch().remember_written(
      std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
  return {};
}

}  // namespace

StoreResult<DiscardOutcome> TpmKeyStore::discard_with_new_anchor(std::vector<KeyMeta> recovered,
                                                                const SecretBuffer& policy_pin) {
  const fs::path marker_path = enrollment_marker_path(metadata_path());
  PolicyStatus now = policy_status();
  std::string reason = now.kind == PolicyStatusKind::Quarantined ? now.detail : std::string();
  auto backup_path = back_up_refused_metadata(metadata_path(), marker_path, reason);
  if (!backup_path) return unexpected(std::move(backup_path).error());
  metadata_watch().remember_on_disk(metadata_path());
  DiscardOutcome outcome;
  outcome.backup = std::move(*backup_path);
  outcome.new_policy_pin = true;
  std::vector<KeyMeta> merged = merge_recovered_keys(std::move(recovered), snapshot_keys(), &outcome.without_record);
  outcome.resealed = merged.size();

  // In this order, whatever stops the discard leaves files that load into a
  // state a command leaves: until the marker is removed, loading finds the
  // old anchor damaged again (a key file that is gone beside a sealed list
  // or beside the marker was lost); after, a key file that is gone beside
  // the unsigned key list was set aside, and set-up seals the records
  // waiting there (as this discard goes on to do with the PIN). The status
  // then follows the files again (a reload that fails keeps the previous
  // one).
  auto stopped = [&](StoreError error) -> StoreResult<DiscardOutcome> {
    (void)load_policy(*this);
    return unexpected(std::move(error));
  };
  if (auto listed = write_unsealed_key_list(*this, merged); !listed) return stopped(std::move(listed).error());
  if (auto unmarked = remove_marker(marker_path); !unmarked) return stopped(std::move(unmarked).error());
  if (auto retired = anchor().retire(); !retired) return stopped(std::move(retired).error());
  // Once keys.json is sealed under the new policy key, the discard has
  // happened, with that PIN in force, whatever failed after it.
  if (auto set_up = complete_set_up(policy_pin, std::move(merged),
                                    "the quarantined policy was discarded and a new policy key was made with the "
                                    "policy PIN given to the discard",
                                    &outcome.failure_after);
      !set_up) {
    return stopped(std::move(set_up).error());
  }
  return outcome;
}

}  // namespace vorlind
