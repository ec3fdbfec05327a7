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

// Records the new key (the caller's KeyMeta); when it fails, the new key is
// deleted again and its error returned.
using RecordNewKey = std::function<StoreResult<void>(const std::string& id, const Bytes& public_blob)>;

StoreResult<CreatedTpmKey> create_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view pin,
                                               const PinKdfConfig& kdf, const RecordNewKey& record);

// The SSH signature blob over data: ECDSA for an ECC key, RSA by the agent
// flags for an RSA key.
StoreResult<Bytes> sign_with_user_key(platform::KeyStorageLayer& layer, std::string_view id, ByteView data,
                                      std::string_view pin, const std::optional<PinKdfConfig>& kdf,
                                      std::uint32_t agent_flags);

StoreResult<void> delete_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view id);

}  // namespace vorlind
