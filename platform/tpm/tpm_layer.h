#pragma once
// The TPM key-storage layer: the operations the key store needs of a key
// storage provider (open the provider, enumerate, open, create a pending key,
// set its usage authorization, finalize, export a public blob, sign a hash,
// delete, random bytes). The real implementation keeps keys in the TPM 2.0
// through tpm2-tss (EsysKeyStorage); tests substitute fakes for failure paths
// the real TPM cannot produce.
//
// Handles are software objects: a TPM connection is held only for the length
// of one layer call, never across a handle's lifetime.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vorlind::platform {

// A failed layer call. NotFound (the provider holds no such key) is kept apart
// from every other failure; both carry a status code and the platform's text
// for it (empty when the platform has none).
// A failure of the file system (a key file, the provider folder) names the
// file in `path`; its code is then the system's error number.
// Damaged: the key's file is there but holds no key (cut or malformed
// content, a folder, a link); `path` names it and `message` says what stands
// there. No retry helps, unlike a Failure.
struct TpmStatus {
  enum class Kind { NotFound, Failure, Damaged };
  Kind kind = Kind::Failure;
  std::uint32_t code = 0;
  std::string message;
  std::string path;  // valid UTF-8; empty when no file is concerned

  bool not_found() const { return kind == Kind::NotFound; }
  bool damaged() const { return kind == Kind::Damaged; }
  bool is_file_failure() const { return kind == Kind::Failure && !path.empty(); }
  static TpmStatus failure(std::uint32_t code, std::string message, std::string path = {}) {
    return {Kind::Failure, code, std::move(message), std::move(path)};
  }
  static TpmStatus missing(std::uint32_t code, std::string message) {
    return {Kind::NotFound, code, std::move(message), {}};
  }
  static TpmStatus damaged_file(std::uint32_t code, std::string what, std::string path) {
    return {Kind::Damaged, code, std::move(what), std::move(path)};
  }
};

template <typename T>
using TpmResult = Result<T, TpmStatus>;

// Opaque handles; each layer defines what is behind them.
class TpmProviderObject {
 public:
  virtual ~TpmProviderObject() = default;
};
class TpmKeyObject {
 public:
  virtual ~TpmKeyObject() = default;
};
using TpmProviderHandle = std::unique_ptr<TpmProviderObject>;
using TpmKeyHandle = std::unique_ptr<TpmKeyObject>;

// Public-key blob layouts, as the platform provider exports them.
enum class PublicBlobType { EccPublic, RsaPublic };
// "ECCPUBLICBLOB" / "RSAPUBLICBLOB".
std::string_view public_blob_type_name(PublicBlobType type);

inline constexpr std::uint32_t kEccP256PublicMagic = 0x31534345;  // "ECS1"
inline constexpr std::uint32_t kRsaPublicMagic = 0x31415352;      // "RSA1"

// Flags of the provider calls (values of the platform provider).
inline constexpr std::uint32_t kSilentFlag = 0x40;
inline constexpr std::uint32_t kPkcs1PaddingFlag = 0x02;

// PKCS #1 v1.5 signature information: the hash's name, "SHA256" or "SHA512".
struct Pkcs1PaddingInfo {
  std::string_view hash_name;
};

// Key names the layer accepts: "vorlind-" + 32 lowercase hex digits (user
// keys) or "vorlind-policy-v3" (the policy key). Anything else is refused
// before the file system is touched.
inline constexpr std::string_view kUserKeyPrefix = "vorlind-";
inline constexpr std::string_view kPolicyKeyName = "vorlind-policy-v3";
bool is_user_key_name(std::string_view name);
bool is_layer_key_name(std::string_view name);

// The TPM's dictionary-attack state: the failed authorizations it counts
// against every key that is not exempt, how many lock them all, and how often
// one failure is forgiven (0: never, until the lockout is reset).
struct TpmLockoutState {
  std::uint32_t failures = 0;
  std::uint32_t max_failures = 0;
  std::uint32_t interval_seconds = 0;
  bool in_lockout = false;
};

class KeyStorageLayer {
 public:
  virtual ~KeyStorageLayer() = default;

  // Opens the provider; fails when no TPM is reachable.
  virtual TpmResult<TpmProviderHandle> open_provider() = 0;
  // Names of all keys the provider holds, in the provider's order (not
  // filtered: callers keep the names they recognise).
  virtual TpmResult<std::vector<std::string>> enumerate_keys(TpmProviderObject& provider) = 0;
  // NotFound when the provider holds no key of that name.
  virtual TpmResult<TpmKeyHandle> open_key(TpmProviderObject& provider, std::string_view name,
                                           std::uint32_t flags) = 0;
  // A pending ECDSA P-256 key; it exists only after finalize_key. Fails when
  // a key of that name exists, unless that key belongs to another TPM (see
  // check_key_binding): finalize_key then replaces it.
  virtual TpmResult<TpmKeyHandle> create_persisted_key(TpmProviderObject& provider,
                                                       std::string_view name) = 0;
  // The key's usage authorization (exactly 32 bytes), used by finalize_key
  // (new key) and sign_hash (existing key). Kept in a secret buffer.
  virtual TpmResult<void> set_usage_auth(TpmKeyObject& key, std::span<const std::uint8_t> auth) = 0;
  // Creates the pending key in the TPM and stores it under its name.
  virtual TpmResult<void> finalize_key(TpmKeyObject& key) = 0;
  // Two-call export: with an empty output the size needed; otherwise the
  // blob written into `out` and the number of bytes written.
  virtual TpmResult<std::size_t> export_key(TpmKeyObject& key, PublicBlobType type,
                                            std::span<std::uint8_t> out) = 0;
  // Two-call signature over a precomputed hash: with an empty output the size
  // needed; otherwise the raw signature (ECDSA: r then s, 32 bytes each;
  // RSA: PKCS #1 v1.5, `padding` naming the hash and kPkcs1PaddingFlag set).
  virtual TpmResult<std::size_t> sign_hash(TpmKeyObject& key, const Pkcs1PaddingInfo* padding,
                                           std::span<const std::uint8_t> hash,
                                           std::span<std::uint8_t> out, std::uint32_t flags) = 0;
  // Removes the key from the provider. The handle stays valid to release.
  virtual TpmResult<void> delete_key(TpmKeyObject& key) = 0;
  // Moves a user key out of the provider's keys without destroying it:
  // enumeration, open and delete never see it again, and a person can return
  // it by hand. Never replaces a key set aside earlier under the same name.
  // Gives where the key now is, for messages. A layer that cannot keep a key
  // aside refuses and leaves it where it is.
  virtual TpmResult<std::string> set_aside_key(TpmProviderObject& provider, std::string_view name);
  // Whether an opened key still belongs to this TPM. NotFound when it was
  // made by another TPM (or before this one was cleared) and can never load
  // here; other failures (no TPM reachable...) as they come. Costs a TPM
  // round trip, so callers use it only where a stale key must count as none.
  // A layer that cannot tell answers success.
  virtual TpmResult<void> check_key_binding(TpmKeyObject& /*key*/) { return {}; }

  // Removes what writers killed half-way through left in the provider's
  // storage (temporary key files whose writer is gone). Best effort.
  virtual void remove_leftovers() {}

  // Moves whatever stands under a key's name (a key, a damaged file, a folder
  // or a link) out of the provider's way, to a name that no key has and
  // enumeration never lists, and answers where it went; nothing is deleted.
  // NotFound when nothing has the name. A layer that keeps no files fails.
  virtual TpmResult<std::string> quarantine_key_file(TpmProviderObject& /*provider*/, std::string_view /*name*/) {
    return unexpected(TpmStatus::failure(EOPNOTSUPP, "setting a key file aside is not supported"));
  }

  // The dictionary-attack state of the TPM. A layer that cannot tell fails.
  virtual TpmResult<TpmLockoutState> lockout_state() {
    return unexpected(TpmStatus::failure(EOPNOTSUPP, "the lockout state is not known"));
  }

  // Where the key of this name is kept, for messages; empty for a layer that
  // keeps no files.
  virtual std::string key_file_location(TpmProviderObject& /*provider*/, std::string_view /*name*/) { return {}; }

  // System random numbers: the preferred generator, and the fallback used
  // when it fails.
  virtual TpmResult<void> random_bytes(std::span<std::uint8_t> out) = 0;
  virtual TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) = 0;
};

// The real layer of this process: TPM 2.0 through tpm2-tss, with the TCTI
// from VORLIND_TCTI and keys under $XDG_DATA_HOME/io.vorlind.agent/tpm-keys/.
KeyStorageLayer& system_key_storage();

}  // namespace vorlind::platform
