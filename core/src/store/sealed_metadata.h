#pragma once
// The files of the key store: "keys.json" (signed SealedMetadata, or the
// older unsigned key list) and its ".enrolled" marker. Their strict readers,
// their writers (pretty JSON, two-space indent, no final line feed), the
// manifest the policy anchor signs, and the anchor digest.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_meta.h"
#include "store/policy_anchor.h"
#include "store/store_error.h"
#include "util/result.h"

namespace vorlind {

enum class PolicyMigration : std::uint8_t { Pending = 0, Confirmed = 1 };
// "pending" / "confirmed".
std::string_view policy_migration_text(PolicyMigration migration);

inline constexpr std::uint8_t kSealedMetadataFormat = 3;
inline constexpr std::uint8_t kManifestSignFormat = 1;
inline constexpr std::uint8_t kEnrollmentMarkerFormat = 1;

// The most bytes read of "keys.json" or its marker: far above any real key
// list (a key record is under 1 KiB); a larger file is malformed.
inline constexpr std::size_t kMaxMetadataFileBytes = 4 * 1024 * 1024;

// The content of "keys.json".
struct SealedMetadata {
  std::uint8_t format = kSealedMetadataFormat;
  std::uint8_t sign_format = kManifestSignFormat;
  std::string backend;
  std::string anchor_sha256;  // anchor_digest of the signing anchor
  PolicyMigration migration = PolicyMigration::Pending;
  std::uint64_t epoch = 0;
  std::vector<KeyMeta> keys;
  std::string signature;  // padded base64 of an SSH signature blob over manifest_payload
  bool operator==(const SealedMetadata&) const = default;
};

// The content of "keys.json.enrolled".
struct EnrollmentMarker {
  std::string anchor_sha256;
  std::string backend;
  std::uint8_t format = kEnrollmentMarkerFormat;
  bool operator==(const EnrollmentMarker&) const = default;
};

// Readers: one JSON value, only JSON white space after it. Errors are the
// reader's text with the line and column where the problem was found. They
// judge syntax and types only, never format numbers, backend or signature.
Result<SealedMetadata, std::string> parse_sealed_metadata(std::string_view bytes);
Result<std::vector<KeyMeta>, std::string> parse_legacy_metadata(std::string_view bytes);
Result<EnrollmentMarker, std::string> parse_enrollment_marker(std::string_view bytes);

// Every key record of a damaged "keys.json" (sealed or legacy) that still
// reads whole as a KeyMeta object, wherever it stands, in file order (of an
// intact file, its own records). Nothing in them is trusted: they only let a
// discard carry each surviving TPM key's name and PIN settings over.
std::vector<KeyMeta> salvage_key_records(std::string_view bytes);

// Writers: the error is the JSON writer's text (e.g. invalid UTF-8 in a string).
Result<std::string, std::string> serialize_sealed_metadata(const SealedMetadata& metadata);
Result<std::string, std::string> serialize_enrollment_marker(const EnrollmentMarker& marker);
// The unsigned key list (a JSON array of the records), as older versions
// wrote it; a store without a policy anchor offers it for sealing.
Result<std::string, std::string> serialize_legacy_metadata(const std::vector<KeyMeta>& keys);

// Standard base64 without padding of the SHA-256 of an SSH public-key blob
// (43 characters).
std::string anchor_digest(std::span<const std::uint8_t> public_key_blob);

// The canonical bytes the policy anchor signs. Depends only on the values:
// keys sorted by id, hosts and pinned keys sorted and de-duplicated; format
// and sign_format are always 3 and 1.
std::vector<std::uint8_t> manifest_payload(std::string_view backend, std::string_view anchor_sha256,
                                           PolicyMigration migration, std::uint64_t epoch,
                                           const std::vector<KeyMeta>& keys);

// Checks a sealed file against the live anchor: format 3, sign_format 1 and
// the anchor's backend; a canonical base64 signature; the anchor digest; the
// signature over the manifest. Calls only backend_name and public_key; the
// epoch is not judged here.
StoreResult<void> verify_sealed_metadata(PolicyAnchor& anchor, const SealedMetadata& metadata);

}  // namespace vorlind
