/*
 * Opens sealed page messages. offer() makes a one-time P-256 key, stores it under an increasing id
 * and hands out its raw point. open() removes that key and rebuilds the page's point. It then
 * agrees a secret by ECDH, derives an AES key with HKDF salted by our own point, and decrypts with
 * AES-256-GCM into a SecretBuffer. The helpers return null or nullopt on any OpenSSL failure, and
 * open() reports each such failure with one generic message.
 */
#include "platform/desktop/sealed_message.h"

#include "util/base64.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <optional>
#include <vector>

namespace vorlind::desktop {

namespace {

// An uncompressed P-256 point is one prefix byte plus two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// The size of both the ECDH shared secret and the AES-256 key.
constexpr std::size_t kKeySize = 32;

// Lets unique_ptr release each OpenSSL object with its own free function, so every early return
// frees what was made.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Reads the key's encoded public point and refuses any length but 65. The same bytes serve as the
// offered key and as the HKDF salt.
std::optional<std::vector<std::uint8_t>> raw_public_key(EVP_PKEY* key) {
  std::vector<std::uint8_t> point(kPointSize);
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &size) != 1 ||
      size != kPointSize) {
    return std::nullopt;
  }
  return point;
}

// The page's point as a key; OpenSSL refuses a point that is not on the curve.
KeyPtr page_public_key(const std::vector<std::uint8_t>& point) {
  // Builds a public key from the group name and the page's raw point. Any failure returns null.
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return KeyPtr(key);
}

// The first derive call only reports the size, which must be 32. The buffer is zero-filled to that
// size before the second call writes the secret into it.
std::optional<SecretBuffer> agree(EVP_PKEY* ours, EVP_PKEY* theirs) {
  KeyContext context(EVP_PKEY_CTX_new(ours, nullptr));
  std::size_t size = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), theirs) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &size) != 1 || size != kKeySize) {
    return std::nullopt;
  }
  SecretBuffer shared;
  shared.reserve(size);
  for (std::size_t i = 0; i < size; ++i) shared.push_back(0);
  if (EVP_PKEY_derive(context.get(), shared.data(), &size) != 1) return std::nullopt;
  return shared;
}

// HKDF-SHA-256 over the shared secret, with our one-time point as salt and kSealInfo as info. It
// yields the 32-byte AES key.
std::optional<SecretBuffer> message_key(const SecretBuffer& shared, const std::vector<std::uint8_t>& salt) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfContext context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!context) return std::nullopt;
  char digest[] = "SHA256";
  std::string info(kSealInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared.data()), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBuffer key;
  key.reserve(kKeySize);
  for (std::size_t i = 0; i < kKeySize; ++i) key.push_back(0);
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  return key;
}

std::optional<SecretBuffer> decrypt(const SecretBuffer& key, const std::vector<std::uint8_t>& iv,
                                    const std::vector<std::uint8_t>& data) {
  CipherContext context(EVP_CIPHER_CTX_new());
  // Requires at least kTagSize bytes, which open() checks. The last 16 bytes are the tag and the
  // rest is ciphertext, so 40 bytes give 24 bytes of text.
  const std::size_t length = data.size() - kTagSize;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
    return std::nullopt;
  }
  SecretBuffer plain;
  plain.reserve(length + 1);
  for (std::size_t i = 0; i < length; ++i) plain.push_back(0);
  int written = 0;
  int last = 0;
  // The tag is set after decrypting and checked by the final call. A message altered in any byte
  // fails there, and the caller gets no plaintext.
  if (EVP_DecryptUpdate(context.get(), plain.data(), &written, data.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(data.data() + length)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1) {
    return std::nullopt;
  }
  // Trims the buffer to the bytes the update and final steps actually wrote.
  plain.resize_down(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace

void SealKeys::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Each offer gets a fresh key. Ids only grow, so the map's first entry is the oldest and goes
// first when kMaxWaiting keys wait.
Result<SealKeys::Offer, std::string> SealKeys::offer() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unexpected(std::string("cannot make a sealing key"));
  auto point = raw_public_key(key.get());
  if (!point) return unexpected(std::string("cannot make a sealing key"));
  while (keys_.size() >= kMaxWaiting) keys_.erase(keys_.begin());
  Offer offer{next_id_++, base64_encode(std::span<const std::uint8_t>(*point))};
  keys_.emplace(offer.id, std::move(key));
  return offer;
}

Result<SecretBuffer, std::string> SealKeys::open(std::uint64_t id, std::string_view page_key, std::string_view iv,
                                                 std::string_view data) {
  auto found = keys_.find(id);
  if (found == keys_.end()) return unexpected(std::string("unknown sealing key"));
  // The key leaves the map before any check. A malformed or failing message still uses it up, and
  // a retry with the same id gets "unknown sealing key".
  std::unique_ptr<EVP_PKEY, KeyFree> ours = std::move(found->second);
  keys_.erase(found);

  const std::string failure = "the sealed message cannot be opened";
  auto point = base64_decode(page_key);
  auto nonce = base64_decode(iv);
  auto sealed = base64_decode(data);
  // After decoding, the point must be 65 bytes, the nonce 12, and the data at least one tag long.
  // Every cause gives the same failure text.
  if (!point || !nonce || !sealed || point->size() != kPointSize || nonce->size() != kIvSize ||
      sealed->size() < kTagSize) {
    return unexpected(failure);
  }
  KeyPtr theirs = page_public_key(*point);
  // Our own raw point becomes the HKDF salt. It is read before the key is reset.
  auto salt = raw_public_key(ours.get());
  if (!theirs || !salt) return unexpected(failure);
  auto shared = agree(ours.get(), theirs.get());
  ours.reset();  // the one-time key is gone before the message is read
  if (!shared) return unexpected(failure);
  auto key = message_key(*shared, *salt);
  if (!key) return unexpected(failure);
  // Only a message whose tag verifies reaches the caller, moved out in its SecretBuffer.
  auto plain = decrypt(*key, *nonce, *sealed);
  if (!plain) return unexpected(failure);
  return std::move(*plain);
}

}  // namespace vorlind::desktop
