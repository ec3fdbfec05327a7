#include "store/sealing.h"

#include <limits>

#include "store/atomic_write.h"
#include "store/data_directory.h"
#include "util/base64.h"

namespace vorlind {
StoreResult<void> seal_and_save(TpmKeyStore& store, std::vector<KeyMeta> keys, PolicyMigration migration,
                                TpmKeyStore::KeyMapLock* held_keys, bool* metadata_written) {
  if (metadata_written != nullptr) *metadata_written = false;
  PolicyAnchor& anchor = store.anchor();
  AnchorLockAtEnd lock_on_exit(anchor);

  sort_by_created_at(keys);
  const std::uint64_t retired = store.epoch();
  if (retired == std::numeric_limits<std::uint64_t>::max()) {
    return unexpected(StoreError::policy_invalid("policy epoch exhausted"));
  }
  const std::uint64_t next = retired + 1;

  auto public_key = anchor.public_key();
  if (!public_key) return unexpected(std::move(public_key).error());
  SealedMetadata metadata;
  metadata.anchor_sha256 = anchor_digest(*public_key);
  metadata.backend = anchor.backend_name();
  metadata.migration = migration;
  metadata.epoch = next;

  const auto payload = manifest_payload(metadata.backend, metadata.anchor_sha256, migration, next, keys);
  auto signature = anchor.sign_payload(payload);
  if (!signature) return unexpected(std::move(signature).error());
  metadata.signature = base64_encode(*signature);
  metadata.keys = std::move(keys);

  // Nothing is written over a file that someone else replaced since it was loaded.
  if (auto unchanged = store.metadata_watch().check_unchanged(store.metadata_path()); !unchanged) {
    return unexpected(std::move(unchanged).error());
  }

  // A file adopted at mark + 2 (loading had no policy PIN to complete the
  // mark) leaves the mark two behind, and a first seal adopted without its
  // mark leaves none. Retire the epoch before ours first, so that an
  // interruption of this seal leaves the file at most mark + 2 again and
  // never further ahead than loading accepts.
  if (anchor.rollback_protection() != RollbackProtection::Unsupported && retired >= 1) {
    auto mark = anchor.read_high_water_mark();
    if (mark.ok() && (!mark->has_value() || **mark < retired - 1)) {
      if (auto caught_up = anchor.write_high_water_mark(retired - 1); !caught_up) {
        return unexpected(std::move(caught_up).error());
      }
    }
  }

  auto json = serialize_sealed_metadata(metadata);
  if (!json) return unexpected(StoreError::other("serialize key metadata: " + json.error()));
  if (auto written = write_atomically(store.metadata_path(), *json); !written) {
    return unexpected(std::move(written).error());
  }
  store.metadata_watch().remember_written(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
  if (metadata_written != nullptr) *metadata_written = true;

  if (anchor.rollback_protection() != RollbackProtection::Unsupported) {
    if (auto marked = anchor.write_high_water_mark(retired); !marked) {
      anchor.lock();
      // The file already holds epoch N; the store stays at E so the next load
      // sees N = mark + 2 and can complete the retirement.
      PolicyStatus status =
          PolicyStatus::unavailable("policy epoch retirement failed: " + format_store_error(marked.error()));
      if (held_keys != nullptr) {
        held_keys->set_status(std::move(status));
      } else {
        store.set_policy_status(std::move(status));
      }
      return unexpected(std::move(marked).error());
    }
  }
  store.set_epoch(next);
  return {};
}

StoreResult<void> write_enrollment_marker(TpmKeyStore& store) {
  PolicyAnchor& anchor = store.anchor();
  auto public_key = anchor.public_key();
  if (!public_key) return unexpected(std::move(public_key).error());
  EnrollmentMarker marker;
  marker.anchor_sha256 = anchor_digest(*public_key);
  marker.backend = anchor.backend_name();
  marker.format = kEnrollmentMarkerFormat;
  auto json = serialize_enrollment_marker(marker);
  if (!json) return unexpected(StoreError::other("serialize enrollment marker: " + json.error()));
  return write_atomically(enrollment_marker_path(store.metadata_path()), *json);
}

}  // namespace vorlind
