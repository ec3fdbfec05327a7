#include "store/policy_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "store/data_directory.h"
#include "store/quarantine_backup.h"
#include "store/sealed_metadata.h"
#include "store/sealing.h"
#include "store/stale_temporaries.h"
#include "tpm/cng_keys.h"
#include "util/regular_file.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// Present means the file's attributes can be read (links followed).
bool is_present(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

StoreError read_error(const FileReadFailure& failure) { return file_read_error(failure); }

// "keys.json" as far as the size limit allows; `complete` false means it is
// larger, which makes it malformed. Only a failure to read it is an error.
// Its bytes are not judged here: invalid UTF-8 is malformed content that the
// readers refuse like any other stray byte.
StoreResult<FilePrefix> read_metadata(const fs::path& path) {
  auto file = read_regular_file_prefix(path, {.max_bytes = kMaxMetadataFileBytes});
  if (!file) return unexpected(read_error(file.error()));
  return std::move(*file);
}

Result<std::vector<KeyMeta>, std::string> parse_legacy_file(const FilePrefix& file, const fs::path& path) {
  if (!file.complete) return unexpected(file_too_large_text(path, kMaxMetadataFileBytes));
  return parse_legacy_metadata(file.bytes);
}

Result<SealedMetadata, std::string> parse_sealed_file(const FilePrefix& file, const fs::path& path) {
  if (!file.complete) return unexpected(file_too_large_text(path, kMaxMetadataFileBytes));
  return parse_sealed_metadata(file.bytes);
}

bool is_legacy_key_list(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  return !trimmed.empty() && trimmed.front() == '[';
}

// The map in list order (a later record with the same id wins), then the
// epoch; the final status follows separately, after any file work. Until then
// the status reads "not loaded", set together with the map: a reader must
// never see the new keys under the old "verified" status (on a retry the
// agent may list and sign at the same time).
void replace_keys_and_epoch(TpmKeyStore& store, const std::vector<KeyMeta>& keys, std::uint64_t epoch) {
  {
    auto held = store.lock_keys();
    TpmKeyStore::KeyMap map;
    for (const auto& key : keys) map.insert_or_assign(key.id, key);
    held.map() = std::move(map);
    held.forget_unread_records();
    held.set_status(PolicyStatus::quarantined(std::string(kPolicyNotLoaded)));
  }
  store.set_epoch(epoch);
}

std::string quarantine_text(StoreError error) { return format_store_error(error); }

// The records a refused "keys.json" still yields, each record that reads
// whole (of an oversized file, those within the part read), with invalid
// bytes read as U+FFFD. They stay in the quarantined map (never listed) only
// so that discarding can carry each surviving TPM key's name and PIN settings
// over: the salts exist nowhere else, and a recovered key without its salt
// could never sign again. The merge takes a record only for a key whose id
// and public key the TPM confirms, and never its destination restrictions.
std::vector<KeyMeta> salvage_keys(const FilePrefix& file) {
  return salvage_key_records(into_valid_utf8(file.bytes));
}

// Quarantines with the records that "keys.json" still yields (none when it
// is absent). A file that cannot be read now yields no empty list: the
// quarantine keeps the error, and the discard reads the file again.
void quarantine_with_salvage(TpmKeyStore& store, std::string reason) {
  auto keys = salvage_metadata_keys(store.metadata_path());
  if (keys) {
    store.enter_quarantine(std::move(reason), std::move(*keys));
  } else {
    store.enter_quarantine_unread(std::move(reason), std::move(keys).error());
  }
}

StoreResult<void> load_with_absent_anchor(TpmKeyStore& store, bool metadata_present, bool marker_present) {
  if (marker_present) {
    store.enter_quarantine("policy anchor is absent although enrollment or metadata already exists", {});
    return {};
  }
  if (!metadata_present) {  // first start
    replace_keys_and_epoch(store, {}, 0);
    store.set_policy_status(PolicyStatus::migration_required());
    return {};
  }
  auto file = read_metadata(store.metadata_path());
  if (!file) return unexpected(std::move(file).error());
  if (is_legacy_key_list(file->bytes)) {
    auto keys = parse_legacy_file(*file, store.metadata_path());
    if (!keys) {
      store.enter_quarantine("corrupt legacy metadata: " + keys.error(), {});
      return {};
    }
    replace_keys_and_epoch(store, *keys, 0);
    store.set_policy_status(PolicyStatus::migration_required());
    return {};
  }
  store.enter_quarantine("policy anchor is absent although sealed or suspect metadata exists", {});
  return {};
}

// Compares the marker with the live anchor. Gives the quarantine reason when
// it does not match, nothing when it does.
std::optional<std::string> check_marker(TpmKeyStore& store, const fs::path& marker_path) {
  PolicyAnchor& anchor = store.anchor();
  auto bytes = read_regular_file_prefix(marker_path, {.max_bytes = kMaxMetadataFileBytes});
  if (!bytes) return quarantine_text(read_error(bytes.error()));
  auto marker = bytes->complete
                    ? parse_enrollment_marker(bytes->bytes)
                    : Result<EnrollmentMarker, std::string>(
                          unexpected(file_too_large_text(marker_path, kMaxMetadataFileBytes)));
  if (!marker) return quarantine_text(StoreError::policy_invalid("corrupt enrollment marker: " + marker.error()));
  auto public_key = anchor.public_key();
  if (!public_key) return quarantine_text(std::move(public_key).error());
  const std::string digest = anchor_digest(*public_key);
  if (marker->format != kEnrollmentMarkerFormat || marker->backend != anchor.backend_name() ||
      marker->anchor_sha256 != digest) {
    return quarantine_text(StoreError::policy_invalid("policy enrollment marker does not match the live anchor"));
  }
  return std::nullopt;
}

std::string epoch_conflict(std::uint64_t epoch, std::string_view relation, std::uint64_t mark) {
  return "policy epoch " + std::to_string(epoch) + std::string(relation) + std::to_string(mark);
}

// Whether the user key files in the TPM's key folder are exactly the keys
// `keys` lists (by id); a folder that cannot be listed is an error.
StoreResult<bool> lists_exactly_the_key_files(TpmKeyStore& store, const std::vector<KeyMeta>& keys) {
  auto provider = open_provider(store.key_storage());
  if (!provider) return unexpected(std::move(provider).error());
  auto names = enumerate_tpm_keys(*provider);
  if (!names) return unexpected(std::move(names).error());
  std::set<std::string> listed;
  for (const KeyMeta& key : keys) listed.insert(key.id);
  return std::set<std::string>(names->begin(), names->end()) == listed;
}

StoreResult<void> adopt(TpmKeyStore& store, const SealedMetadata& metadata, bool marker_present) {
  // What the store showed before: a step below that fails puts it back, so a
  // failed retry keeps its previous status, and with it the map that status
  // was about (a new map never stands under an older verdict). The epoch
  // stays replaced: the file it came from is the newest one sealed.
  std::vector<KeyMeta> previous_keys;
  PolicyStatus previous_status;
  {
    auto held = store.lock_keys();
    previous_keys = held.sorted_all();
    previous_status = held.status();
  }
  auto restore_previous = [&] { store.install_policy(std::move(previous_status), std::move(previous_keys)); };

  replace_keys_and_epoch(store, metadata.keys, metadata.epoch);
  if (!marker_present) {
    if (auto written = write_enrollment_marker(store); !written) {
      restore_previous();
      return unexpected(std::move(written).error());
    }
  }
  if (metadata.migration == PolicyMigration::Pending) {
    store.set_policy_status(PolicyStatus::migration_required());
    return {};
  }
  auto lacks = store.anchor().lacks_policy_pin();
  if (!lacks) {
    restore_previous();
    return unexpected(std::move(lacks).error());
  }
  if (!*lacks) {
    store.set_policy_status(PolicyStatus::verified());
    // The trusted list says which key files belong: the others are set aside.
    store.set_aside_unlisted_key_files();
    return {};
  }
  // The PIN salt vanished since the first check: re-seal as pending (with
  // this anchor the seal fails before anything is written).
  bool metadata_written = false;
  if (auto sealed = seal_and_save(store, metadata.keys, PolicyMigration::Pending, nullptr, &metadata_written);
      !sealed) {
    // A seal that replaced the file has published its own status.
    if (!metadata_written) restore_previous();
    return unexpected(std::move(sealed).error());
  }
  store.set_policy_status(PolicyStatus::migration_required());
  return {};
}

StoreResult<void> load_with_present_anchor(TpmKeyStore& store, bool metadata_present, bool marker_present,
                                           const fs::path& marker_path) {
  PolicyAnchor& anchor = store.anchor();
  auto lacks = anchor.lacks_policy_pin();
  if (!lacks) return unexpected(std::move(lacks).error());
  if (*lacks) {
    // Nothing was sealed under a key that never got its salt: the set-up was
    // interrupted, and the store is as it was before it began.
    if (!marker_present && nothing_sealed_at(store.metadata_path())) {
      return load_with_absent_anchor(store, metadata_present, false);
    }
    store.enter_quarantine(quarantine_text(StoreError::policy_reenrollment_required()), {});
    return {};
  }
  // Likewise a first set-up that failed after the salt was stored: set-up is
  // still to do, and does it again.
  if (anchor_never_sealed(store)) return load_with_absent_anchor(store, metadata_present, false);

  if (marker_present) {
    if (auto reason = check_marker(store, marker_path)) {
      quarantine_with_salvage(store, std::move(*reason));
      return {};
    }
  }
  if (!metadata_present) {
    store.enter_quarantine(marker_present ? "policy metadata is missing after enrollment"
                                          : "a policy anchor exists without its signed metadata",
                           {});
    return {};
  }

  auto file = read_metadata(store.metadata_path());
  if (!file) return unexpected(std::move(file).error());
  if (is_legacy_key_list(file->bytes)) {
    auto keys = parse_legacy_file(*file, store.metadata_path());
    if (!keys) {
      store.enter_quarantine("corrupt legacy metadata: " + keys.error(), salvage_keys(*file));
    } else {
      store.enter_quarantine("legacy metadata appeared after policy enrollment", std::move(*keys));
    }
    return {};
  }

  auto metadata = parse_sealed_file(*file, store.metadata_path());
  if (!metadata) {
    store.enter_quarantine("corrupt sealed metadata: " + metadata.error(), salvage_keys(*file));
    return {};
  }
  if (auto verified = verify_sealed_metadata(anchor, *metadata); !verified) {
    store.enter_quarantine(quarantine_text(std::move(verified).error()), metadata->keys);
    return {};
  }

  auto mark = anchor.read_high_water_mark();
  if (!mark) {
    if (mark.error().kind() == StoreErrorKind::PolicyInvalid) {
      store.enter_quarantine(mark.error().detail(), metadata->keys);
      return {};
    }
    return unexpected(std::move(mark).error());
  }
  if (!mark->has_value()) {
    if (metadata->epoch == 1) {
      auto same = lists_exactly_the_key_files(store, metadata->keys);
      if (!same) {
        store.install_policy(PolicyStatus::unavailable(quarantine_text(std::move(same).error())), {});
        return {};
      }
      // The first seal under a policy key (set-up, or a discard that made
      // the key) writes keys.json at epoch 1 and then the mark 0; this one's
      // mark write failed. It is adopted as at mark + 2, and the next seal
      // writes the mark first. Every later seal changed the key list or
      // kept it as it is (a record never changes after its key is made), so
      // an older file put back where the mark was lost lists a key that is
      // gone, or misses one made since, and is not adopted.
      if (*same) return adopt(store, *metadata, marker_present);
    }
    store.enter_quarantine("policy rollback high-water mark is missing", metadata->keys);
    return {};
  }

  const std::uint64_t epoch = metadata->epoch;
  const std::uint64_t high = **mark;
  if (epoch <= high) {
    store.enter_quarantine(epoch_conflict(epoch, " is not above persisted high-water mark ", high), metadata->keys);
    return {};
  }
  const std::uint64_t ahead = epoch - high;  // no overflow: epoch > high
  if (ahead > 2) {
    store.enter_quarantine(epoch_conflict(epoch, " is unexpectedly ahead of persisted high-water mark ", high),
                           metadata->keys);
    return {};
  }
  if (ahead == 2) {
    // The last seal wrote the file but not its mark. Complete it when we can.
    // Loading normally has no policy PIN to sign with: then the file is
    // adopted as it is and the next seal, which writes a mark of this epoch,
    // closes the gap (otherwise one interrupted seal would stop every start).
    if (auto written = anchor.write_high_water_mark(epoch - 1); !written) {
      if (written.error().kind() != StoreErrorKind::PolicyAuthenticationRequired) {
        return unexpected(std::move(written).error());
      }
    }
  }
  return adopt(store, *metadata, marker_present);
}

}  // namespace

StoreResult<std::vector<KeyMeta>> salvage_metadata_keys(const fs::path& metadata_path) {
  auto file = read_regular_file_prefix(metadata_path, {.max_bytes = kMaxMetadataFileBytes});
  if (file) return salvage_keys(*file);
  if (file.error().kind == FileReadFailure::Kind::NotFound) return std::vector<KeyMeta>{};
  return unexpected(read_error(file.error()));
}

StoreResult<bool> read_metadata_unsealed(const fs::path& metadata_path) {
  auto file = read_regular_file_prefix(metadata_path, {.max_bytes = kMaxMetadataFileBytes});
  if (file) return is_legacy_key_list(file->bytes);
  if (file.error().kind == FileReadFailure::Kind::NotFound) return true;
  return unexpected(read_error(file.error()));
}

bool metadata_unsealed(const fs::path& metadata_path) {
  auto unsealed = read_metadata_unsealed(metadata_path);
  return unsealed && *unsealed;
}

bool nothing_sealed_at(const fs::path& metadata_path) {
  if (is_present(enrollment_marker_path(metadata_path))) return false;
  return metadata_unsealed(metadata_path);
}

bool anchor_never_sealed(TpmKeyStore& store) {
  if (!metadata_unsealed(store.metadata_path())) return false;
  // The set-up writes the marker before its first seal.
  const fs::path marker_path = enrollment_marker_path(store.metadata_path());
  if (is_present(marker_path) && check_marker(store, marker_path)) return false;
  // A mark is written only after a sealed file; one that this anchor did not
  // sign (left by an earlier anchor) says nothing about it.
  auto mark = store.anchor().read_high_water_mark();
  if (mark) return !mark->has_value();
  return mark.error().kind() == StoreErrorKind::PolicyInvalid;
}

std::optional<std::uint64_t> verified_sealed_epoch(TpmKeyStore& store) {
  auto file = read_metadata(store.metadata_path());
  if (!file || is_legacy_key_list(file->bytes)) return std::nullopt;
  auto metadata = parse_sealed_file(*file, store.metadata_path());
  if (!metadata || !verify_sealed_metadata(store.anchor(), *metadata)) return std::nullopt;
  return metadata->epoch;
}

std::string damaged_anchor_reason(std::string_view damage) {
  return std::string(damage) +
         "; a discard makes a new policy key, and the policy PIN given to it becomes the global policy PIN";
}

StoreResult<void> load_policy(TpmKeyStore& store) {
  const fs::path marker_path = enrollment_marker_path(store.metadata_path());
  // Temporaries of writers killed before their rename (named after their pid).
  remove_stale_temporaries(store.metadata_path());
  remove_stale_temporaries(marker_path);
  // What is loaded now is what a later seal may replace.
  store.metadata_watch().remember_on_disk(store.metadata_path());
  const bool metadata_present = is_present(store.metadata_path());
  const bool marker_present = is_present(marker_path);

  PolicyAnchor& anchor = store.anchor();
  AnchorStatus status = anchor.key_status();
  if (!metadata_present && !marker_present && status.kind == AnchorStatusKind::Unavailable) {
    auto repaired = anchor.repair_unavailable();
    if (!repaired) return unexpected(std::move(repaired).error());
    if (*repaired) status = anchor.key_status();
  }

  switch (status.kind) {
    case AnchorStatusKind::Unavailable:
      store.install_policy(PolicyStatus::unavailable("policy anchor is unavailable: " + status.message), {});
      return {};
    case AnchorStatusKind::Damaged:
      // Nothing here can pass by itself: the records that still read are
      // kept for the discard that makes the anchor anew.
      quarantine_with_salvage(store, damaged_anchor_reason(status.message));
      return {};
    case AnchorStatusKind::Absent:
      return load_with_absent_anchor(store, metadata_present, marker_present);
    case AnchorStatusKind::Present:
      break;
  }
  return load_with_present_anchor(store, metadata_present, marker_present, marker_path);
}

}  // namespace vorlind

namespace vorlind {

// The caller (the shell's retry command) locks the policy before and after.
StoreResult<PolicyStatus> TpmKeyStore::retry_policy_load() {
  if (auto loaded = load_policy(*this); !loaded) return unexpected(std::move(loaded).error());
  return policy_status();
}

}  // namespace vorlind
