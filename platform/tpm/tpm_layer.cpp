/*
 * Checks the key names the layer accepts, maps each public blob type to its name, and refuses
 * setting a key aside unless a layer overrides it.
 */
#include "platform/tpm/tpm_layer.h"

#include <cerrno>

namespace vorlind::platform {

bool is_user_key_name(std::string_view name) {
  // Length is checked first, so the loop sees exactly 32 characters; uppercase hex digits are
  // refused.
  if (name.size() != kUserKeyPrefix.size() + 32 || !name.starts_with(kUserKeyPrefix)) return false;
  for (char c : name.substr(kUserKeyPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_layer_key_name(std::string_view name) { return name == kPolicyKeyName || is_user_key_name(name); }

TpmResult<std::string> KeyStorageLayer::set_aside_key(TpmProviderObject&, std::string_view) {
  return unexpected(TpmStatus::failure(ENOTSUP, "this key storage cannot set keys aside"));
}

std::string_view public_blob_type_name(PublicBlobType type) {
  return type == PublicBlobType::EccPublic ? "ECCPUBLICBLOB" : "RSAPUBLICBLOB";
}

}  // namespace vorlind::platform
