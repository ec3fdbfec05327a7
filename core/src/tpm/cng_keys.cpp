/*
 * Wraps the key-storage layer's provider and key calls, turning each layer failure into a
 * StoreError whose label names the step. Export and signing use a two-call pattern: first ask the
 * layer for a size with an empty buffer, then fill a zero-filled buffer of that size and trim it
 * to what was written. The PIN reaches the TPM as a SHA-256 digest set as the key's usage
 * authorization, which must happen before signing. Wrong-PIN and lockout statuses are recognized
 * from TPM response codes and reworded using the TPM's lockout state, read after the failure.
 */
#include "tpm/cng_keys.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "sshwire/blobs.h"

namespace vorlind {

namespace {

using platform::PublicBlobType;
using platform::TpmStatus;

// The ECC public blob starts with two little-endian u32 fields (magic at offset 0, cbKey at 4), so
// X begins at byte 8.
constexpr std::size_t kEccHeaderSize = 8;
// RSA header: magic at 0, exponent length at 8, modulus length at 12; the exponent bytes begin at
// 24.
constexpr std::size_t kRsaHeaderSize = 24;
// Raw P-256 signature from the TPM: r then s, 32 bytes each.
constexpr std::size_t kEcdsaRawSignatureSize = 64;

// Little-endian; the caller must have checked that offset + 3 is in range. Bytes 01 02 00 00 give
// 0x201.
std::uint32_t read_u32le(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Sixteen bytes hold "0x", up to 8 hex digits and the terminator.
std::string hex_lower(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

// Locked when the TPM says so, or when the failure count has reached a nonzero maximum; with
// max_failures 0 only in_lockout counts. Example: max 32, failures 32 gives true.
bool locks_every_key(const platform::TpmLockoutState& state) {
  return state.in_lockout || (state.max_failures > 0 && state.failures >= state.max_failures);
}

// One unit is named without a number: (1, "minute") gives "minute", read as "every minute"; (10,
// "minute") gives "10 minutes".
std::string count_of(std::uint32_t n, std::string_view unit) {
  if (n == 1) return std::string(unit);
  return std::to_string(n) + " " + std::string(unit) + "s";
}

// A refused PIN or a locked TPM: the plain text first, the TPM's in parentheses.
StoreError sign_failure(CngKey& key, PinKind pin, std::string_view label, const TpmStatus& status) {
  // Any status other than a refused PIN or a lockout keeps only the labelled TPM text.
  const StoreError tpm = cng_error(label, status);
  if (!is_wrong_pin_status(status) && !is_lockout_status(status)) return tpm;
  std::optional<platform::TpmLockoutState> state;
  // The state is read after the failure, so its counts include this one; if it cannot be read, the
  // texts leave out counts.
  if (auto read = key.layer->lockout_state()) state = *read;
  std::string plain;
  if (is_wrong_pin_status(status)) {
    plain = wrong_pin_text(pin, state);
  } else if (state) {
    plain = lockout_text(*state);
  } else {
    // Used when the TPM is locked but its interval is unknown.
    plain = "every key on this TPM is locked after too many wrong PINs; the TPM forgives one failure at a time "
            "(a typical PC's TPM one every 10 minutes)";
  }
  return StoreError::other(plain + " (" + format_store_error(tpm) + ")");
}

// The two-call signature: learn the size, then sign into a zero-filled buffer.
StoreResult<Bytes> sign_two_call(CngKey& key, const platform::Pkcs1PaddingInfo* padding, ByteView hash,
                                 std::uint32_t flags, PinKind pin = PinKind::Key) {
  // An empty output buffer makes the layer answer only the needed size.
  auto size = key.layer->sign_hash(*key.handle, padding, hash, {}, flags);
  if (!size) return unexpected(sign_failure(key, pin, "sign (size)", size.error()));
  Bytes signature(*size, 0);
  auto written = key.layer->sign_hash(*key.handle, padding, hash, signature, flags);
  if (!written) return unexpected(sign_failure(key, pin, "sign", written.error()));
  // Trims to the bytes actually written; min keeps a reported count larger than the buffer from
  // growing it.
  signature.resize(std::min(signature.size(), *written));
  return signature;
}

// The buffer is sized from the hash's length, then trimmed to the size EVP_Digest reports.
Bytes digest_of(const EVP_MD* md, ByteView data) {
  Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr);
  digest.resize(size);
  return digest;
}

}  // namespace

// Trailing spaces, tabs and CR/LF are stripped so the code sits on the same line: "Access
// denied.\r\n" with code 5 gives "Access denied. (0x00000005)".
std::string platform_error_text(const TpmStatus& status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", status.code);
  std::string message = status.message;
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                              message.back() == '\n')) {
    message.pop_back();
  }
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

StoreError cng_error(std::string_view label, const TpmStatus& status) {
  // Damaged content is checked first, then file-system failures; anything else is a labelled
  // Crypto error.
  if (status.damaged()) {
    // Damaged content, not a failed call: what stands at the named file.
    return StoreError::crypto(std::string(label) + ": " + status.path + " is damaged: " + status.message);
  }
  if (status.is_file_failure()) {
    // For a file failure the status code holds an errno value.
    IoError error = IoError::from_errno(static_cast<int>(status.code));
    error.path = status.path;
    error.operation = std::string(label);
    return StoreError::io(std::move(error));
  }
  return StoreError::crypto(std::string(label) + ": " + platform_error_text(status));
}

StoreResult<CngProvider> open_provider(platform::KeyStorageLayer& layer) {
  auto handle = layer.open_provider();
  if (!handle) {
    // The label carries the hint, since failing to open the provider usually means no usable TPM.
    return unexpected(cng_error("open Platform Crypto Provider (is TPM 2.0 present & enabled?)", handle.error()));
  }
  return CngProvider{&layer, std::move(*handle)};
}

StoreResult<std::vector<std::string>> enumerate_tpm_keys(CngProvider& provider) {
  auto names = provider.layer->enumerate_keys(*provider.handle);
  if (!names) return unexpected(cng_error("enumerate TPM keys", names.error()));
  std::vector<std::string> user_keys;
  // Names failing is_user_key_name are dropped; the provider's order is kept.
  for (auto& name : *names) {
    if (platform::is_user_key_name(name)) user_keys.push_back(std::move(name));
  }
  return user_keys;
}

StoreResult<CngKey> open_cng_key(CngProvider& provider, std::string_view name, std::uint32_t flags) {
  auto handle = provider.layer->open_key(*provider.handle, name, flags);
  if (!handle) {
    // Absence is reported unlabelled as NotFound so callers can tell it apart from a failed open.
    if (handle.error().not_found()) return unexpected(StoreError::not_found());
    return unexpected(cng_error("open CNG key", handle.error()));
  }
  return CngKey{provider.layer, std::move(*handle)};
}

platform::TpmResult<CngKey> create_cng_key(CngProvider& provider, std::string_view name) {
  auto handle = provider.layer->create_persisted_key(*provider.handle, name);
  // The raw layer status is passed on unlabelled; the caller picks the label.
  if (!handle) return unexpected(std::move(handle).error());
  return CngKey{provider.layer, std::move(*handle)};
}

platform::TpmResult<void> set_usage_auth(CngKey& key, const SecretBuffer& digest) {
  return key.layer->set_usage_auth(*key.handle, digest.bytes());
}

platform::TpmResult<void> finalize_cng_key(CngKey& key) { return key.layer->finalize_key(*key.handle); }

platform::TpmResult<void> delete_cng_key(CngKey& key) {
  auto deleted = key.layer->delete_key(*key.handle);
  // The handle is cleared only when the delete succeeds; after a failure it stays open until the
  // CngKey is destroyed.
  if (deleted) key.handle.reset();
  return deleted;
}

StoreResult<Bytes> export_cng_blob(CngKey& key, PublicBlobType type) {
  auto size = key.layer->export_key(*key.handle, type, {});
  if (!size) return unexpected(cng_error("export public key (size)", size.error()));
  Bytes blob(*size, 0);
  auto written = key.layer->export_key(*key.handle, type, blob);
  if (!written) return unexpected(cng_error("export public key", written.error()));
  blob.resize(std::min(blob.size(), *written));
  return blob;
}

StoreResult<ExportedPublicKey> export_public_blob(CngKey& key) {
  // ECC is tried first; any ECC export failure, not only a wrong key type, falls through to RSA,
  // whose error is then the one returned.
  auto ecc = export_cng_blob(key, PublicBlobType::EccPublic);
  if (ecc) {
    const Bytes& blob = *ecc;
    // Ensures that both u32 reads at offsets 0 and 4 stay in range.
    if (blob.size() <= 7) return unexpected(StoreError::crypto("ECC blob too short"));
    const std::uint32_t magic = read_u32le(blob, 0);
    const std::uint32_t cb_key = read_u32le(blob, 4);
    // P-256 needs cbKey 32 and at least 8 + 64 = 72 bytes.
    if (magic != platform::kEccP256PublicMagic || cb_key != 32 || blob.size() < kEccHeaderSize + 64) {
      return unexpected(StoreError::crypto("unexpected ECC blob (magic=" + hex_lower(magic) +
                                           ", cbKey=" + std::to_string(cb_key) + ")"));
    }
    std::span<const std::uint8_t> bytes(blob);
    // X is bytes 8 to 39, Y is bytes 40 to 71.
    return ExportedPublicKey{encode_ecdsa_p256_public_blob(bytes.subspan<kEccHeaderSize, 32>(),
                                                           bytes.subspan<kEccHeaderSize + 32, 32>()),
                             KeyAlgorithm::EcdsaP256};
  }
  // Not an ECC key: an RSA key of an earlier version.
  auto rsa = export_cng_blob(key, PublicBlobType::RsaPublic);
  if (!rsa) return unexpected(std::move(rsa).error());
  const Bytes& blob = *rsa;
  // Ensures that the header reads at offsets 8 and 12 stay in range.
  if (blob.size() <= 23) return unexpected(StoreError::crypto("RSA blob too short"));
  const std::uint32_t magic = read_u32le(blob, 0);
  // Widened to 64 bits so that 24 plus two 32-bit lengths cannot overflow in the size check. A
  // 3-byte exponent and a 256-byte modulus need 283 bytes.
  const std::uint64_t cb_exponent = read_u32le(blob, 8);
  const std::uint64_t cb_modulus = read_u32le(blob, 12);
  if (magic != platform::kRsaPublicMagic || blob.size() < kRsaHeaderSize + cb_exponent + cb_modulus) {
    return unexpected(StoreError::crypto("unexpected RSA blob (magic=" + hex_lower(magic) + ")"));
  }
  ByteView bytes(blob);
  // The exponent follows the header and the modulus follows the exponent.
  ByteView exponent = bytes.subspan(kRsaHeaderSize, cb_exponent);
  ByteView modulus = bytes.subspan(kRsaHeaderSize + cb_exponent, cb_modulus);
  return ExportedPublicKey{encode_rsa_public_blob(exponent, modulus), KeyAlgorithm::Rsa2048};
}

StoreResult<void> fill_os_random(platform::KeyStorageLayer& layer, std::span<std::uint8_t> out) {
  // The primary generator's status is discarded; only the fallback's failure text is reported.
  if (layer.random_bytes(out)) return {};
  auto fallback = layer.fallback_random_bytes(out);
  if (fallback) return {};
  return unexpected(StoreError::other("OS random number generator failed: " + platform_error_text(fallback.error())));
}

StoreResult<std::string> new_key_name(platform::KeyStorageLayer& layer) {
  std::array<std::uint8_t, 16> random{};
  if (auto filled = fill_os_random(layer, random); !filled) return unexpected(std::move(filled).error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(platform::kUserKeyPrefix);
  // Each byte gives two hex digits, high nibble first: 0xA5 gives "a5", so 16 bytes give 32
  // characters.
  for (std::uint8_t byte : random) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0f]);
  }
  return name;
}

StoreResult<SecretBuffer> key_pin_digest(std::string_view pin, const std::optional<PinKdfConfig>& kdf) {
  // A stored record of another version or salt size (metadata made elsewhere
  // or damaged) fails for this key alone, when its PIN is derived.
  if (kdf && (kdf->version != kPinKdfVersion || kdf->salt.size() != kPinSaltSize)) {
    return unexpected(StoreError::other("unsupported or corrupt PIN derivation version " +
                                        std::to_string(kdf->version)));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // The domain and salt are hashed only for a key that has a PinKdfConfig; the PIN always comes
  // last.
  if (ok && kdf) {
    ok = EVP_DigestUpdate(ctx.get(), kKeyPinDomain.data(), kKeyPinDomain.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), kdf->salt.data(), kdf->salt.size()) == 1;
  }
  // The size check rejects any digest that is not the 32 bytes the array holds.
  ok = ok && EVP_DigestUpdate(ctx.get(), pin.data(), pin.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
  if (!ok) {
    // Wipes any partial output before the failure is returned.
    secure_zero(digest.data(), digest.size());
    return unexpected(StoreError::crypto("SHA-256 failed"));
  }
  SecretBuffer result(digest);
  // The local copy is wiped once the secret buffer holds the digest.
  secure_zero(digest.data(), digest.size());
  return result;
}

StoreResult<void> derive_key_pin(CngKey& key, std::string_view pin, const std::optional<PinKdfConfig>& kdf) {
  auto digest = key_pin_digest(pin, kdf);
  if (!digest) return unexpected(std::move(digest).error());
  auto set = set_usage_auth(key, *digest);
  if (!set) return unexpected(cng_error("set key PIN (TPM usage auth)", set.error()));
  return {};
}

StoreResult<Bytes> sign_ecdsa(CngKey& key, ByteView data, PinKind pin) {
  const Bytes hash = digest_of(EVP_sha256(), data);
  // No padding info for ECDSA, and the silent flag so the layer shows no prompt.
  auto raw = sign_two_call(key, nullptr, hash, platform::kSilentFlag, pin);
  if (!raw) return raw;
  // Only the 64-byte r||s form can be split into the SSH blob.
  if (raw->size() != kEcdsaRawSignatureSize) {
    return unexpected(StoreError::crypto("bad raw signature length " + std::to_string(raw->size())));
  }
  ByteView signature(*raw);
  // r is the first 32 bytes and s the last 32.
  return encode_ecdsa_p256_signature_blob(signature.first(32), signature.last(32));
}

StoreResult<Bytes> sign_rsa(CngKey& key, ByteView data, std::uint32_t agent_flags) {
  const EVP_MD* md = nullptr;
  std::string_view hash_name, algorithm;
  // SHA-512 is checked first, so flags 6 (both bits set) select rsa-sha2-512.
  if ((agent_flags & kAgentRsaSha512) != 0) {
    md = EVP_sha512();
    hash_name = "SHA512";
    algorithm = kRsaSha512;
  } else if ((agent_flags & kAgentRsaSha256) != 0) {
    md = EVP_sha256();
    hash_name = "SHA256";
    algorithm = kRsaSha256;
  } else {
    return unexpected(StoreError::other("legacy ssh-rsa (SHA-1) is not supported; use rsa-sha2-256/512"));
  }
  const Bytes hash = digest_of(md, data);
  // PKCS#1 v1.5 padding names the hash so the TPM embeds the matching DigestInfo.
  const platform::Pkcs1PaddingInfo padding{hash_name};
  // RSA signatures always report a wrong PIN as PinKind::Key.
  auto raw = sign_two_call(key, &padding, hash, platform::kSilentFlag | platform::kPkcs1PaddingFlag);
  if (!raw) return raw;
  return encode_rsa_signature_blob(algorithm, *raw);
}

std::string forgiveness_text(std::uint32_t interval_seconds) {
  if (interval_seconds == 0) {
    return "waiting forgives nothing: only a reset with the TPM's lockout authorization "
           "(tpm2_dictionarylockout --clear-lockout) unlocks them";
  }
  std::string every;
  // The largest unit that divides the interval exactly is used: 600 gives "10 minutes", 7200 gives
  // "2 hours", 3600 gives "hour", 90 gives "90 seconds".
  if (interval_seconds % 3600 == 0) {
    every = count_of(interval_seconds / 3600, "hour");
  } else if (interval_seconds % 60 == 0) {
    every = count_of(interval_seconds / 60, "minute");
  } else {
    every = count_of(interval_seconds, "second");
  }
  return "one failure is forgiven every " + every;
}

std::string lockout_text(const platform::TpmLockoutState& state) {
  return "every key on this TPM is locked after too many wrong PINs (key and policy PINs count alike); " +
         forgiveness_text(state.interval_seconds);
}

std::string wrong_pin_text(PinKind pin, const std::optional<platform::TpmLockoutState>& after) {
  std::string text = pin == PinKind::Policy ? "wrong policy PIN" : "wrong PIN";
  if (!after) return text;
  // A failure that reached the limit reports the lockout rather than a count.
  if (locks_every_key(*after)) {
    return text + "; it locked every key on this TPM: " + forgiveness_text(after->interval_seconds);
  }
  // With no counted maximum there is no number of attempts left to report.
  if (after->max_failures == 0) return text;
  // Cannot underflow: with a nonzero maximum, failures >= max_failures already returned above.
  // Example: max 32, failures 30 gives "2 more wrong PINs".
  const std::uint32_t left = after->max_failures - after->failures;
  if (left == 1) return text + "; one more wrong PIN locks every key on this TPM";
  return text + "; " + std::to_string(left) + " more wrong PINs lock every key on this TPM";
}

// TPM response codes (TPM 2.0 Part 2): a format-one code carries its error
// number in the low six bits; AUTH_FAIL counts against the lockout, BAD_AUTH
// is the same refusal for a key exempt from it.
bool is_wrong_pin_status(const TpmStatus& status) {
  // Failures tied to a file path are never PIN refusals.
  if (status.kind != TpmStatus::Kind::Failure || !status.path.empty()) return false;
  const std::uint32_t rc = status.code;
  // Only codes whose upper 16 bits are zero and whose bit 7 is set are considered. Example: 0x98E
  // passes, and its low six bits are 0x0E.
  if ((rc & 0xFFFF0000u) != 0 || (rc & 0x80u) == 0) return false;
  return (rc & 0x3Fu) == 0x0Eu || (rc & 0x3Fu) == 0x22u;
}

bool is_lockout_status(const TpmStatus& status) {
  // Matches the one exact code, without the masking used by is_wrong_pin_status, and only for
  // failures with no file path.
  return status.kind == TpmStatus::Kind::Failure && status.path.empty() && status.code == 0x921u;
}

StoreResult<void> refuse_in_lockout(platform::KeyStorageLayer& layer) {
  auto state = layer.lockout_state();
  // Uses the same test as locks_every_key, so a nonzero limit that has been reached also refuses.
  if (!state || !locks_every_key(*state)) return {};
  return unexpected(StoreError::other(lockout_text(*state)));
}

// Resetting the handle releases it, so the layer and the handle stay paired until then.
void free_cng_handle(CngProvider& provider) { provider.handle.reset(); }

void free_cng_handle(CngKey& key) { key.handle.reset(); }

}  // namespace vorlind
