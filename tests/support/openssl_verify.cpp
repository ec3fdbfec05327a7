/*
 * Checks P-256 and RSA signatures with OpenSSL, starting from raw key and signature numbers. Each
 * public function builds an OSSL_PARAM set for the public key, turns it into an EVP_PKEY through
 * key_from, and passes it with a digest to the shared verify helper. Every OpenSSL object is held
 * in a Ptr whose Free deleter picks the matching free function by overload, so each early return
 * releases what was made. Any failure on the way yields false rather than an error.
 */
#include "tests/support/openssl_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

namespace vorlind::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Builds a public-only key of the named algorithm from params. Any setup failure returns null.
Ptr<EVP_PKEY> key_from(const char* type, OSSL_PARAM* params) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Ptr<EVP_PKEY>(key);
}

bool verify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> signature) {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify hashes data with md itself. A signature mismatch and an internal error both
  // give false.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace

bool openssl_verify_p256(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> r,
                         std::span<const std::uint8_t> s) {
  // The 0x04 prefix marks an uncompressed point of X then Y, so 32-byte coordinates make a 65-byte
  // octet string.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // prime256v1 is OpenSSL's name for P-256. A length of 0 makes the builder take the string's own
  // length.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = key_from("EC", params.get());
  if (!key) return false;
  Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // set0 passes ownership of br and bs to sig, which frees them with itself.
  ECDSA_SIG_set0(sig.get(), br, bs);
  unsigned char* der = nullptr;
  // OpenSSL's verifier expects the DER form of (r, s), so the raw pair is re-encoded. i2d
  // allocates der, which is copied and then freed with OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::vector<std::uint8_t> encoded(der, der + der_len);
  OPENSSL_free(der);
  return verify(key.get(), EVP_sha256(), data, encoded);
}

bool openssl_verify_rsa(std::span<const std::uint8_t> e, std::span<const std::uint8_t> n,
                        std::string_view hash_name, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) {
  // The big-endian bytes become BIGNUMs, which Ptr keeps alive until the function returns, after
  // the key is built from them.
  Ptr<BIGNUM> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  Ptr<BIGNUM> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = key_from("RSA", params.get());
  if (!key) return false;
  // Only the exact names SHA512 and SHA256 are accepted. Any other name, lowercase included,
  // returns false without verifying. EVP's RSA default padding, PKCS #1 v1.5, applies.
  const EVP_MD* md = hash_name == "SHA512" ? EVP_sha512() : hash_name == "SHA256" ? EVP_sha256() : nullptr;
  if (md == nullptr) return false;
  return verify(key.get(), md, data, signature);
}

}  // namespace vorlind::testing
