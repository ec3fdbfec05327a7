/*
 * Runs the TPM side of creating, signing with and deleting a user key, each through a provider
 * opened from the given layer. Creation names, makes, PIN-protects, finalizes and exports a key,
 * then hands its name and public blob to the caller's record callback. Signing and deletion first
 * check that the id is a user-key name, then open the existing key with kUserKeyOpenFlags. Each
 * step returns its error at once, so a step runs only when every step before it succeeded.
 */
#include "tpm/user_key_flows.h"

namespace vorlind {

namespace {

// Ids come from stored metadata and requests: only user-key names may reach
// the provider (never the policy key, never a path).
StoreResult<void> check_user_key_id(std::string_view id) {
  // Checked before the provider is opened, so a refused id costs no TPM work.
  if (!platform::is_user_key_name(id)) return unexpected(StoreError::other("invalid user key id"));
  return {};
}

}  // namespace

StoreResult<CreatedTpmKey> create_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view pin,
                                               const PinKdfConfig& kdf, const RecordNewKey& record) {
  auto provider = open_provider(layer);
  if (!provider) return unexpected(std::move(provider).error());
  auto name = new_key_name(layer);
  if (!name) return unexpected(std::move(name).error());
  auto key = create_cng_key(*provider, *name);
  if (!key) return unexpected(cng_error("create key in TPM", key.error()));
  // A key that is not finalized is not stored, so there is nothing to delete.
  if (auto pinned = derive_key_pin(*key, pin, kdf); !pinned) return unexpected(std::move(pinned).error());
  if (auto finalized = finalize_cng_key(*key); !finalized) {
    return unexpected(cng_error("finalize key", finalized.error()));
  }
  auto exported = export_public_blob(*key);
  if (!exported) return unexpected(std::move(exported).error());
  // Reached only when recording fails: the key is deleted when the metadata does not list it, and
  // kept when it does, because the next load adopts that metadata; the delete's own result is
  // ignored so that the record error is what returns.
  if (RecordedNewKey recorded = record(*name, exported->blob); !recorded.result) {
    if (!recorded.metadata_lists_key) (void)delete_cng_key(*key);
    return unexpected(std::move(recorded.result).error());
  }
  return CreatedTpmKey{std::move(*name), std::move(exported->blob)};
}

StoreResult<Bytes> sign_with_user_key(platform::KeyStorageLayer& layer, std::string_view id, ByteView data,
                                      std::string_view pin, const std::optional<PinKdfConfig>& kdf,
                                      std::uint32_t agent_flags) {
  if (auto checked = check_user_key_id(id); !checked) return unexpected(std::move(checked).error());
  auto provider = open_provider(layer);
  if (!provider) return unexpected(std::move(provider).error());
  auto key = open_cng_key(*provider, id, kUserKeyOpenFlags);
  if (!key) return unexpected(std::move(key).error());
  if (auto pinned = derive_key_pin(*key, pin, kdf); !pinned) return unexpected(std::move(pinned).error());
  auto exported = export_public_blob(*key);
  if (!exported) return unexpected(std::move(exported).error());
  // The exported blob's kind, not stored metadata, picks the signature scheme; agent_flags matter
  // only for RSA, and any other kind is refused.
  switch (exported->kind) {
    case KeyAlgorithm::EcdsaP256:
      return sign_ecdsa(*key, data);
    case KeyAlgorithm::Rsa2048:
      return sign_rsa(*key, data, agent_flags);
    default:
      return unexpected(StoreError::crypto("unexpected TPM key type"));
  }
}

StoreResult<void> delete_user_tpm_key(platform::KeyStorageLayer& layer, std::string_view id) {
  // The check already yields StoreResult<void>, so it is returned as is.
  if (auto checked = check_user_key_id(id); !checked) return checked;
  auto provider = open_provider(layer);
  if (!provider) return unexpected(std::move(provider).error());
  auto key = open_cng_key(*provider, id, kUserKeyOpenFlags);
  if (!key) return unexpected(std::move(key).error());
  if (auto deleted = delete_cng_key(*key); !deleted) return unexpected(cng_error("delete key", deleted.error()));
  return {};
}

}  // namespace vorlind
