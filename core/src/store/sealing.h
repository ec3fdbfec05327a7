#pragma once
// Writing the key store's files: seal_and_save signs the key list into
// "keys.json" with the next epoch and retires the previous epoch as the
// rollback high-water mark; write_enrollment_marker writes the ".enrolled"
// marker beside it. Both go through write_atomically.
#include <vector>

#include "store/key_meta.h"
#include "store/sealed_metadata.h"
#include "store/store_error.h"
#include "store/tpm_key_store.h"

namespace vorlind {

// Seals `keys` (sorted by created_at, oldest first) with epoch E + 1, E being
// the store's epoch, then records E as the high-water mark. The anchor is
// locked on every way out, so no policy-PIN digest stays cached.
//
// Callers that hold the key-map lock across the seal pass it as `held_keys`,
// so a failed mark write can publish the unavailable status through it.
//
// `metadata_written` (when given) tells a failed seal that had already
// replaced "keys.json" (only the mark write failed after it) from one that
// wrote nothing: the next load adopts the written file, so whatever it lists
// must be kept.
StoreResult<void> seal_and_save(TpmKeyStore& store, std::vector<KeyMeta> keys, PolicyMigration migration,
                                TpmKeyStore::KeyMapLock* held_keys = nullptr, bool* metadata_written = nullptr);

// The marker for the live anchor: anchor digest, backend and format 1.
StoreResult<void> write_enrollment_marker(TpmKeyStore& store);

}  // namespace vorlind
