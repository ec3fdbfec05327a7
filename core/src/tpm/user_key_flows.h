#pragma once
// The TPM steps of the key store's user-key operations: create a key under a
// PIN, sign with it, delete it. Key ids are checked to be user-key names
// before anything is opened, so metadata can never steer these operations to
// the policy key or to a path.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tpm/cng_keys.h"

namespace vorlind {

struct CreatedTpmKey {
  std::string id;    // the key's name in the provider
  Bytes public_blob;  // its SSH public-key blob
};

// What recording a new key did. A failure after written metadata already
// lists the key (a later step such as the high-water mark failed) says so:
// the next load adopts that metadata, so the key must stay in the TPM.
struct RecordedNewKey {
  RecordedNewKey(StoreResult<void> result, bool metadata_lists_key = false)  // NOLINT: implicit on purpose
      : result(std::move(result)), metadata_lists_key(metadata_lists_key) {}
  StoreResult<void> result;
  bool metadata_lists_key = false;
};

// Records the new key (the caller's KeyMeta). When it fails, the new key is
// deleted again, unless metadata already lists it, and the error returned.
using RecordNewKey = std::function<RecordedNewKey(const std::string& id, const Bytes& public_blob)>;

StoreResult<CreatedTpmKey> create_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view pin,
                                               const PinKdfConfig& kdf, const RecordNewKey& record);

// The SSH signature blob over data: ECDSA for an ECC key, RSA by the agent
// flags for an RSA key.
StoreResult<Bytes> sign_with_user_key(platform::KeyStorageLayer& layer, std::string_view id, ByteView data,
                                      std::string_view pin, const std::optional<PinKdfConfig>& kdf,
                                      std::uint32_t agent_flags);

StoreResult<void> delete_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view id);

}  // namespace vorlind
