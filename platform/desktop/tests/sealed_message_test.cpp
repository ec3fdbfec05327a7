/*
 * Tests SealKeys. offer() returns an id and a base64 P-256 public point. open() takes a message
 * that seal() builds the way the page does and decrypts it with the matching private key. Keys are
 * used up by open(): waiting() shows one gone after a successful open and after every refused one.
 * Reusing an id gives "unknown sealing key". Every damaged or mismatched message gives one error
 * text. Unused offers are capped at kMaxWaiting, and the oldest are dropped first.
 */
#include "platform/desktop/sealed_message.h"

#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <functional>
#include <vector>

namespace vorlind::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The three base64 fields open() takes: the page's public point, the nonce, and ciphertext
// followed by tag.
struct Sealed {
  std::string page_key;
  std::string iv;
  std::string data;
};

Bytes raw_point(EVP_PKEY* key) {
  // 65 bytes fit an uncompressed P-256 point: a prefix byte plus 32-byte X and Y. The resize keeps
  // only what OpenSSL wrote.
  Bytes point(65);
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &size);
  point.resize(size);
  return point;
}

// What the page's bridge does with Web Crypto, done with OpenSSL: an
// ephemeral key, ECDH with the offered key, HKDF-SHA-256 (salt: the offered
// key, info: kSealInfo), AES-256-GCM with the tag after the ciphertext.
Sealed seal(const std::string& offered_key, std::string_view text) {
  // The decoded point serves both as the peer key for ECDH and as the HKDF salt.
  Bytes program_point = base64_decode(offered_key).value();
  EVP_PKEY_CTX* import = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(import);
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char group[] = "P-256";
  OSSL_PARAM key_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, program_point.data(), program_point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* program = nullptr;
  EVP_PKEY_fromdata(import, &program, EVP_PKEY_PUBLIC_KEY, key_params);
  EVP_PKEY_CTX_free(import);

  // A new page key on every call, so two seals for the same offer carry different page keys, which
  // the damage cases rely on.
  EVP_PKEY* page = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(page, nullptr);
  // A P-256 ECDH secret is 32 bytes.
  Bytes shared(32);
  std::size_t shared_size = shared.size();
  EVP_PKEY_derive_init(derive);
  EVP_PKEY_derive_set_peer(derive, program);
  EVP_PKEY_derive(derive, shared.data(), &shared_size);
  EVP_PKEY_CTX_free(derive);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kdf_context = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  std::string info(kSealInfo);
  OSSL_PARAM kdf_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, program_point.data(), program_point.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  // 32 bytes makes an AES-256 key.
  Bytes key(32);
  EVP_KDF_derive(kdf_context, key.data(), key.size(), kdf_params);
  EVP_KDF_CTX_free(kdf_context);
  EVP_KDF_free(kdf);

  Bytes iv(12);
  // A fresh random 12-byte GCM nonce for each message.
  RAND_bytes(iv.data(), static_cast<int>(iv.size()));
  // GCM ciphertext is as long as the text, and the 16-byte tag follows it. A 60-byte text becomes
  // 76 bytes.
  Bytes data(text.size() + 16);
  int written = 0;
  int last = 0;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(cipher, data.data(), &written, reinterpret_cast<const std::uint8_t*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(cipher, data.data() + written, &last);
  // The tag is written at offset text.size(), right after the ciphertext.
  EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, data.data() + text.size());
  EVP_CIPHER_CTX_free(cipher);

  Sealed sealed{base64_encode(std::span<const std::uint8_t>(raw_point(page))), base64_encode(std::span<const std::uint8_t>(iv)),
                base64_encode(std::span<const std::uint8_t>(data))};
  EVP_PKEY_free(page);
  EVP_PKEY_free(program);
  return sealed;
}

// Shaped like a PIN submission.
constexpr std::string_view kMessage = R"({"kind":"invoke","cmd":"submit_pin","args":{"id":1,"pin":"2468"}})";

TEST(SealedMessage, AnOfferedKeyOpensOneMessageOnce) {
  SealKeys keys;
  auto first = keys.offer();
  auto second = keys.offer();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->public_key, second->public_key);
  // An uncompressed P-256 point.
  EXPECT_EQ(base64_decode(first->public_key).value().size(), 65u);

  Sealed sealed = seal(first->public_key, kMessage);
  auto opened = keys.open(first->id, sealed.page_key, sealed.iv, sealed.data);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), kMessage);
  // The first key went with its message; the second still waits.
  EXPECT_EQ(keys.waiting(), 1u);

  // The key went with its message: the same message cannot be opened again.
  auto again = keys.open(first->id, sealed.page_key, sealed.iv, sealed.data);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "unknown sealing key");
  // Nor can a message sealed for one key be opened with another.
  auto other = keys.open(second->id, sealed.page_key, sealed.iv, sealed.data);
  ASSERT_FALSE(other);
  // The second key exists, but it derives a different AES key, so decryption fails with the same
  // text as damage does.
  EXPECT_EQ(other.error(), "the sealed message cannot be opened");
}

TEST(SealedMessage, DamagedMessagesAreRefusedAndUseUpTheirKey) {
  // Flips the lowest bit; at % size keeps the index inside the field.
  auto flip = [](std::string field, std::size_t at) {
    Bytes bytes = base64_decode(field).value();
    bytes[at % bytes.size()] ^= 0x01;
    return base64_encode(std::span<const std::uint8_t>(bytes));
  };
  struct Case {
    const char* what;
    std::function<void(Sealed&)> damage;
  };
  // Each case breaks one thing the opener depends on. Index 64 is the last byte of the page
  // point's Y.
  const Case cases[] = {
      {"ciphertext", [&](Sealed& s) { s.data = flip(s.data, 3); }},
      {"tag", [&](Sealed& s) { s.data = flip(s.data, base64_decode(s.data).value().size() - 1); }},
      {"nonce", [&](Sealed& s) { s.iv = flip(s.iv, 0); }},
      {"page key off the curve", [&](Sealed& s) { s.page_key = flip(s.page_key, 64); }},
      {"page key of another message", nullptr},
      {"short nonce", [](Sealed& s) { s.iv = base64_encode(std::string(8, 'n')); }},
      {"no tag", [](Sealed& s) { s.data = base64_encode(std::string(15, 'd')); }},
      {"not base64", [](Sealed& s) { s.data = "%%%"; }},
  };
  for (const auto& c : cases) {
    SealKeys keys;
    auto offer = keys.offer();
    ASSERT_TRUE(offer);
    Sealed sealed = seal(offer->public_key, kMessage);
    if (c.damage) {
      c.damage(sealed);
    } else {
      // A page key from another seal gives the wrong shared secret for this ciphertext.
      sealed.page_key = seal(offer->public_key, "x").page_key;
    }
    auto opened = keys.open(offer->id, sealed.page_key, sealed.iv, sealed.data);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), "the sealed message cannot be opened") << c.what;
    // A refused message still uses up its key.
    EXPECT_EQ(keys.waiting(), 0u) << c.what;
  }
}

TEST(SealedMessage, UnusedKeysAreBounded) {
  SealKeys keys;
  std::vector<SealKeys::Offer> offers;
  // Two more offers than the cap, so the two oldest must have been dropped.
  for (std::size_t i = 0; i < SealKeys::kMaxWaiting + 2; ++i) offers.push_back(keys.offer().value());
  EXPECT_EQ(keys.waiting(), SealKeys::kMaxWaiting);
  // The oldest went; the newest still open their messages.
  Sealed sealed = seal(offers[0].public_key, kMessage);
  // offers[0] was dropped, so its message cannot be opened.
  EXPECT_FALSE(keys.open(offers[0].id, sealed.page_key, sealed.iv, sealed.data));
  sealed = seal(offers.back().public_key, kMessage);
  EXPECT_TRUE(keys.open(offers.back().id, sealed.page_key, sealed.iv, sealed.data));
}

}  // namespace
}  // namespace vorlind::desktop
