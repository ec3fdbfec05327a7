#pragma once
// TPM keys through the key-storage layer: opening the provider, naming,
// creating, enumerating, opening and deleting keys, the PIN as the key's usage
// authorization, public-key export as SSH blobs, and ECDSA / RSA signatures.
// Every layer failure becomes a StoreError whose text names the failing step.
//
// Handles never outlive the operation that opened them: each operation opens
// the provider and the key afresh and releases both before it returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tpm/tpm_layer.h"
#include "sshwire/wire.h"
#include "store/key_meta.h"
#include "store/store_error.h"
#include "util/secret_buffer.h"

namespace vorlind {

// A provider or key handle with the layer it came from; released when it
// goes out of scope, or earlier by free_cng_handle.
struct CngProvider {
  platform::KeyStorageLayer* layer = nullptr;
  platform::TpmProviderHandle handle;
};
struct CngKey {
  platform::KeyStorageLayer* layer = nullptr;
  platform::TpmKeyHandle handle;
};

// Flags of open_cng_key: user keys are opened silently, the policy key not.
inline constexpr std::uint32_t kUserKeyOpenFlags = platform::kSilentFlag;
inline constexpr std::uint32_t kPolicyKeyOpenFlags = 0;

// Agent signature flags (SSH agent protocol).
inline constexpr std::uint32_t kAgentRsaSha256 = 2;
inline constexpr std::uint32_t kAgentRsaSha512 = 4;

// The fixed domain of the key-PIN digest: 18 ASCII characters, then a zero
// byte that is part of the digest input. Never changes: every stored key's
// authorization depends on it.
inline constexpr std::string_view kKeyPinDomain{"vorlind-key-pin-v1\0", 19};

struct ExportedPublicKey {
  Bytes blob;         // SSH public-key blob
  KeyAlgorithm kind;  // EcdsaP256 or Rsa2048
};

// The platform's text of a failed layer call: "message (0xXXXXXXXX)", or only
// "0xXXXXXXXX" when the platform has no message.
std::string platform_error_text(const platform::TpmStatus& status);
// Crypto: label, ": " and platform_error_text. A failure of the file system
// behind the provider (a key file, the provider folder) is an Io error
// instead, naming the step and the file; a damaged key file is Crypto with
// label, ": ", the file and what stands there.
StoreError cng_error(std::string_view label, const platform::TpmStatus& status);

StoreResult<CngProvider> open_provider(platform::KeyStorageLayer& layer = platform::system_key_storage());
// User-key names only, in the provider's order.
StoreResult<std::vector<std::string>> enumerate_tpm_keys(CngProvider& provider);
// NotFound when the provider holds no such key.
StoreResult<CngKey> open_cng_key(CngProvider& provider, std::string_view name, std::uint32_t flags);

// These four answer the layer's status; callers label it with cng_error
// (labels differ between user keys and the policy key).
platform::TpmResult<CngKey> create_cng_key(CngProvider& provider, std::string_view name);
platform::TpmResult<void> set_usage_auth(CngKey& key, const SecretBuffer& digest);
platform::TpmResult<void> finalize_cng_key(CngKey& key);
// On success the handle is gone (the provider released it).
platform::TpmResult<void> delete_cng_key(CngKey& key);

// The two-call export of a named blob type.
StoreResult<Bytes> export_cng_blob(CngKey& key, platform::PublicBlobType type);
// The key's SSH public-key blob and its kind (ECC first, then RSA).
StoreResult<ExportedPublicKey> export_public_blob(CngKey& key);

// Random bytes from the system generator, with its fallback; Other "OS random
// number generator failed: ..." when both fail.
StoreResult<void> fill_os_random(platform::KeyStorageLayer& layer, std::span<std::uint8_t> out);
// "vorlind-" + 32 lowercase hex digits from 16 random bytes.
StoreResult<std::string> new_key_name(platform::KeyStorageLayer& layer = platform::system_key_storage());

// The key-PIN digest: SHA-256(domain, salt, PIN) for a salted key, SHA-256(PIN)
// without a PinKdfConfig. A secret buffer, wiped when dropped.
StoreResult<SecretBuffer> key_pin_digest(std::string_view pin, const std::optional<PinKdfConfig>& kdf);
// key_pin_digest, then set as the key's usage authorization.
StoreResult<void> derive_key_pin(CngKey& key, std::string_view pin, const std::optional<PinKdfConfig>& kdf);

// Which PIN made a key's authorization, for the text of a wrong one.
enum class PinKind { Key, Policy };

// "ecdsa-sha2-nistp256" signature blob over SHA-256(data). A wrong PIN, and a
// TPM that locks every key after too many of them, fail with a plain text
// first (see wrong_pin_text, lockout_text) and the TPM's own in parentheses.
StoreResult<Bytes> sign_ecdsa(CngKey& key, ByteView data, PinKind pin = PinKind::Key);
// "rsa-sha2-512" (flag 4) or "rsa-sha2-256" (flag 2) signature blob; without
// either flag Other (SHA-1 is refused) before any TPM call.
StoreResult<Bytes> sign_rsa(CngKey& key, ByteView data, std::uint32_t agent_flags);

// "one failure is forgiven every 10 minutes", or, for an interval of 0, that
// waiting forgives nothing.
std::string forgiveness_text(std::uint32_t interval_seconds);
// "every key on this TPM is locked after too many wrong PINs (...); one
// failure is forgiven every ...".
std::string lockout_text(const platform::TpmLockoutState& state);
// "wrong PIN" or "wrong policy PIN", then, when the TPM's state after the
// failure is known, how many more failures lock every key, or that this one
// did.
std::string wrong_pin_text(PinKind pin, const std::optional<platform::TpmLockoutState>& after);
// Whether a TPM status is a refused authorization value (the PIN), or the
// TPM's refusal while it is locked out.
bool is_wrong_pin_status(const platform::TpmStatus& status);
bool is_lockout_status(const platform::TpmStatus& status);
// Refuses, with lockout_text, while the TPM locks every key; succeeds when it
// does not, or when its state cannot be read (the signature then says why).
// Asked before anyone is asked for presence or a PIN that cannot work.
StoreResult<void> refuse_in_lockout(platform::KeyStorageLayer& layer);

// Releases a handle; failures are ignored.
void free_cng_handle(CngProvider& provider);
void free_cng_handle(CngKey& key);

}  // namespace vorlind
