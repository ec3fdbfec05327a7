#pragma once
// Policy loading: decides from "keys.json", its ".enrolled" marker, the
// policy anchor and the high-water mark which keys the store holds, which
// epoch it continues from and which status it reports. Run once at start-up
// before the store is shared, and again by retry_policy_load.
//
// Almost every inconsistency becomes a quarantined or unavailable status
// (success is returned); only an unreadable metadata file, a failed anchor
// or vault query, or a failed repair write comes back as an error.
#include "store/store_error.h"
#include "store/tpm_key_store.h"

namespace vorlind {

StoreResult<void> load_policy(TpmKeyStore& store);

// Whether nothing was ever sealed beside this "keys.json": no enrollment
// marker, and the file absent or an unsigned key list. An anchor key without
// its PIN salt in that state is what an interrupted first set-up leaves; it
// counts as no anchor, and set_policy_pin replaces it. A file that cannot be
// read counts as sealed.
bool nothing_sealed_at(const std::filesystem::path& metadata_path);

// Whether "keys.json" is absent or an unsigned key list; a file that cannot
// be read counts as sealed.
bool metadata_unsealed(const std::filesystem::path& metadata_path);
// The same, with a file that cannot be read an error naming it.
StoreResult<bool> read_metadata_unsealed(const std::filesystem::path& metadata_path);

// Whether the store's anchor key, which has its PIN salt, never sealed
// anything: "keys.json" absent or an unsigned key list, the marker absent or
// this anchor's, and no high-water mark that this anchor signed. Only a first
// set-up that failed after making the anchor leaves that; the anchor counts
// as none, and set_policy_pin replaces it. Whatever cannot be checked counts
// as sealed.
bool anchor_never_sealed(TpmKeyStore& store);

// The epoch of the sealed "keys.json" on disk when the store's anchor
// signed it; nothing for any other file, or when it cannot be checked.
std::optional<std::uint64_t> verified_sealed_epoch(TpmKeyStore& store);

// The records of a "keys.json" that cannot be verified, each record that
// reads whole; none when the file is absent. A file that cannot be read
// (EIO, ENOSPC, permission) is an error naming it, never an empty list.
StoreResult<std::vector<KeyMeta>> salvage_metadata_keys(const std::filesystem::path& metadata_path);

// The quarantine reason of an anchor whose key file or PIN salt is damaged:
// what is damaged, and that a discard makes the anchor anew.
std::string damaged_anchor_reason(std::string_view damage);

}  // namespace vorlind
