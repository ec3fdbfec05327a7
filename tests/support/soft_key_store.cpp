/*
 * In-memory KeyStore backed by OpenSSL P-256 keys. add_key makes each key and its SSH metadata and
 * appends it to keys_ under the mutex, keeping creation times strictly rising. Listing, lookup and
 * sign answer only while the policy is marked verified. sign copies the key reference and the
 * before-sign hook under the lock, then runs the hook and signs outside it. It returns the SSH
 * signature blob built from fixed-width r and s. Management and policy calls either return fixed
 * values or an unsupported error.
 */
#include "tests/support/soft_key_store.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "sshwire/blobs.h"
#include "util/base64.h"

namespace vorlind::testing {

namespace {

StoreError unsupported() { return StoreError::other("not supported by the software key store"); }

// 16 random bytes become 32 lowercase hex digits, high nibble first, so a byte 0xa3 adds "a3".
std::string random_id() {
  std::uint8_t bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "vorlind-";
  for (auto byte : bytes) {
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0x0f]);
  }
  return id;
}

}  // namespace

struct SoftKeyStore::Entry {
  KeyMeta meta;
  EVP_PKEY* key = nullptr;
  std::optional<std::string> pin;
  ~Entry() { EVP_PKEY_free(key); }
};

SoftKeyStore::SoftKeyStore() = default;
SoftKeyStore::~SoftKeyStore() = default;

KeyMeta SoftKeyStore::add_key(const KeySpec& spec) {
  auto entry = std::make_unique<Entry>();
  entry->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (entry->key == nullptr) throw std::runtime_error("P-256 key generation failed");
  // Uncompressed SEC1 point: one 0x04 byte, then X and Y of 32 bytes each, which is why the length
  // must be exactly 65.
  std::uint8_t point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(entry->key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != 0x04) {
    throw std::runtime_error("P-256 public key export failed");
  }
  KeyMeta& meta = entry->meta;
  meta.id = random_id();
  meta.name = spec.name;
  meta.algorithm = std::string(kEcdsaP256KeyType);
  meta.public_blob = encode_ecdsa_p256_public_blob(std::span<const std::uint8_t, 32>(point + 1, 32),
                                                   std::span<const std::uint8_t, 32>(point + 33, 32));
  meta.require_hello = true;
  meta.require_pin = spec.require_pin;
  meta.hosts = spec.hosts;
  meta.destination_mode = spec.mode;
  meta.pinned_host_keys = spec.pinned_host_keys;
  entry->pin = spec.pin;
  std::lock_guard lock(mutex_);
  meta.created_at = UtcTimestamp::now();
  // Timestamps are taken under the lock so each new key is compared with the true last one.
  // Example: last at {s, 999999999} and now not later gives {s+1, 0}.
  if (!keys_.empty() && !(keys_.back()->meta.created_at < meta.created_at)) {
    meta.created_at = keys_.back()->meta.created_at;  // keep creation order strict
    if (meta.created_at.nanos < 999'999'999) {
      ++meta.created_at.nanos;
    } else {
      ++meta.created_at.seconds;
      meta.created_at.nanos = 0;
    }
  }
  // Copied before the move, since meta refers into the entry that keys_ now owns.
  KeyMeta copy = meta;
  keys_.push_back(std::move(entry));
  return copy;
}

std::string SoftKeyStore::public_line(const std::string& key_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : keys_) {
    if (entry->meta.id == key_id) {
      // Returns an empty string when no key has this id.
      return std::string(kEcdsaP256KeyType) + " " + base64_encode(entry->meta.public_blob) + " " +
             entry->meta.name + "@vorlind";
    }
  }
  return {};
}

std::string SoftKeyStore::private_key_pem(const std::string& key_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : keys_) {
    if (entry->meta.id != key_id) continue;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, entry->key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The memory BIO data is not NUL-terminated, so the string is built from its length.
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }
  return {};
}

void SoftKeyStore::set_policy_verified(bool verified) {
  std::lock_guard lock(mutex_);
  verified_ = verified;
}

void SoftKeyStore::set_before_sign(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_sign_ = std::move(hook);
}

int SoftKeyStore::sign_calls() const {
  std::lock_guard lock(mutex_);
  return sign_calls_;
}

StoreResult<std::vector<KeyMeta>> SoftKeyStore::list_keys() {
  std::lock_guard lock(mutex_);
  std::vector<KeyMeta> list;
  if (!verified_) return list;
  for (const auto& entry : keys_) list.push_back(entry->meta);
  return list;
}

StoreResult<std::vector<KeyMeta>> SoftKeyStore::list_signing_keys() {
  std::lock_guard lock(mutex_);
  std::vector<KeyMeta> list;
  if (!verified_) return list;
  for (const auto& entry : keys_) {
    // Only keys with require_pin set count as signing keys; find_signing_key uses the same filter.
    if (entry->meta.require_pin) list.push_back(entry->meta);
  }
  return list;
}

StoreResult<KeyMeta> SoftKeyStore::create_key(std::string_view, const CreateKeyRequest&) {
  return unexpected(unsupported());
}
StoreResult<void> SoftKeyStore::delete_key(std::string_view) { return unexpected(unsupported()); }
StoreResult<void> SoftKeyStore::set_require_hello(std::string_view, bool) {
  return unexpected(StoreError::other("protection is fixed at creation on Windows; make a new key"));
}

StoreResult<std::vector<std::uint8_t>> SoftKeyStore::sign(std::string_view id, std::span<const std::uint8_t> data,
                                                          const std::optional<SecretBuffer>& pin, std::uint32_t) {
  std::function<void()> before;
  EVP_PKEY* key = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Counts every call, including ones refused for an unverified policy, unknown id or wrong PIN.
    ++sign_calls_;
    before = before_sign_;
    if (!verified_) return unexpected(StoreError::not_found());
    for (const auto& entry : keys_) {
      if (entry->meta.id != id) continue;
      // A key with a stored PIN needs an exactly equal PIN; a key without one signs with any PIN
      // or none.
      if (entry->pin && (!pin || pin->view() != *entry->pin)) {
        return unexpected(StoreError::crypto("sign: the authorization value is wrong (0x0000098E)"));
      }
      key = entry->key;
      // Holds its own reference so the key stays valid after the lock is released; dropped by
      // EVP_PKEY_free below.
      EVP_PKEY_up_ref(key);
    }
  }
  if (key == nullptr) return unexpected(StoreError::not_found());
  // Runs without the store lock, so a blocking hook does not stop listing or other signs.
  if (before) before();
  // EVP_PKEY_get_size gives the largest DER signature; der_size is cut to the real length by
  // EVP_DigestSign.
  std::vector<std::uint8_t> der(EVP_PKEY_get_size(key));
  std::size_t der_size = der.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(context, der.data(), &der_size, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!ok) return unexpected(StoreError::crypto("sign: OpenSSL failed"));
  const unsigned char* cursor = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size));
  if (signature == nullptr) return unexpected(StoreError::crypto("sign: bad DER signature"));
  // SSH wants r and s as 32 bytes each; BN_bn2binpad left-pads shorter values with zeros, so a
  // 31-byte r gets one leading zero.
  std::uint8_t r[32], s[32];
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), r, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), s, 32);
  ECDSA_SIG_free(signature);
  return encode_ecdsa_p256_signature_blob(ByteView(r, 32), ByteView(s, 32));
}

std::vector<KeyAlgorithm> SoftKeyStore::supported_algorithms() { return {KeyAlgorithm::EcdsaP256}; }
bool SoftKeyStore::pin_supported() { return true; }

StoreResult<std::optional<KeyMeta>> SoftKeyStore::find_signing_key(std::span<const std::uint8_t> public_blob) {
  std::lock_guard lock(mutex_);
  std::optional<KeyMeta> found;
  if (!verified_) return found;
  for (const auto& entry : keys_) {
    if (entry->meta.require_pin && std::ranges::equal(entry->meta.public_blob, public_blob)) {
      found = entry->meta;
      break;
    }
  }
  return found;
}

bool SoftKeyStore::presence_fixed_at_creation() { return true; }

PolicyStatus SoftKeyStore::policy_status() {
  std::lock_guard lock(mutex_);
  // Reported as quarantined with kPolicyNotLoaded whenever set_policy_verified(false) was called.
  return verified_ ? PolicyStatus::verified() : PolicyStatus::quarantined(std::string(kPolicyNotLoaded));
}

std::vector<KeyMeta> SoftKeyStore::pending_migration_keys() { return {}; }
StoreResult<void> SoftKeyStore::confirm_migration() { return unexpected(unsupported()); }
RollbackProtection SoftKeyStore::rollback_protection() { return RollbackProtection::BestEffort; }
bool SoftKeyStore::requires_policy_pin() { return true; }
PolicyAuthentication SoftKeyStore::policy_authentication() {
  return PolicyAuthentication::of(PolicyAuthenticationKind::Locked);
}
StoreResult<void> SoftKeyStore::unlock_policy(const SecretBuffer&) { return unexpected(unsupported()); }
void SoftKeyStore::lock_policy() {}
StoreResult<void> SoftKeyStore::set_policy_pin(const SecretBuffer&) { return unexpected(unsupported()); }
// Nothing to reload; it reports the status set by set_policy_verified.
StoreResult<PolicyStatus> SoftKeyStore::retry_policy_load() { return policy_status(); }
StoreResult<DiscardOutcome> SoftKeyStore::discard_quarantined_policy() { return unexpected(unsupported()); }

}  // namespace vorlind::testing
