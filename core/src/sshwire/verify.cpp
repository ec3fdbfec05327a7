/*
 * Checks SSH signatures by parsing the key and signature blobs with SshReader and handing the
 * checked values to OpenSSL's EVP verifier. verify_ssh_signature picks verify_ecdsa_signature or
 * verify_ed25519_signature by the key blob's type name. Each of those requires both blobs to end
 * exactly after their fields, then calls verify_ecdsa_p256 or verify_ed25519. The ECDSA path
 * decodes the point, turns r and s into range-checked 32-byte scalars, builds an EVP key and a DER
 * signature, and verifies over SHA-256. OpenSSL objects sit in unique_ptr types with matching free
 * functions, so every early return releases them.
 */
#include "sshwire/verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "sshwire/blobs.h"

namespace vorlind {

namespace {

// Wraps an OpenSSL free function as a stateless unique_ptr deleter, giving one type per object
// kind.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

using Scalar = std::array<std::uint8_t, 32>;

// One leading 0x00 may be dropped; the rest must fit 32 bytes.
std::optional<Scalar> scalar_from_mpint(ByteView mpint) {
  // Example: a 33-byte mpint 00 80 … loses its sign byte and fits; a 31-byte one is copied
  // right-aligned after one zero byte; a 34-byte one with two leading zeros keeps 33 bytes and is
  // refused.
  if (!mpint.empty() && mpint[0] == 0x00) mpint = mpint.subspan(1);
  if (mpint.size() > 32) return std::nullopt;
  Scalar out{};
  std::copy(mpint.begin(), mpint.end(), out.begin() + (32 - mpint.size()));
  return out;
}

bool is_valid_scalar(const Scalar& s) {
  bool nonzero = std::any_of(s.begin(), s.end(), [](std::uint8_t b) { return b != 0; });
  // Accepts 1 <= s < n. On equal-length big-endian arrays, byte-wise lexicographic order is
  // numeric order, and an empty mpint, which gives zero, fails here.
  return nonzero && std::lexicographical_compare(s.begin(), s.end(), kP256Order.begin(), kP256Order.end());
}

PkeyPtr p256_public_key(const std::array<std::uint8_t, 65>& point) {
  // OpenSSL's parameter constructors take non-const pointers, hence the mutable array and the
  // const_cast; a length of 0 lets OpenSSL measure the string.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// DER form of (r, s) for the EVP verifier.
std::optional<Bytes> der_signature(const Scalar& r, const Scalar& s) {
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of both numbers, and the signature's deleter frees
  // them. On any failure before that, they are freed here, with BN_free ignoring a null.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return std::nullopt;
  }
  // The first call, with a null output, only measures; the second writes and advances p.
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::nullopt;
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != size) return std::nullopt;
  return der;
}

bool digest_verify(EVP_PKEY* key, const char* digest, ByteView signature, ByteView message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) return false;
  // Any return other than 1, negative error codes included, counts as a failed check.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 65>> decode_p256_point(ByteView q) {
  if (q.empty()) return std::nullopt;
  std::uint8_t tag = q[0];
  // Only these two tag and length pairs pass, so a hybrid tag such as 0x06, or a 33-byte input
  // tagged 0x04, stops before OpenSSL sees it.
  bool compressed = (tag == 0x02 || tag == 0x03) && q.size() == 33;
  bool uncompressed = tag == 0x04 && q.size() == 65;
  if (!compressed && !uncompressed) return std::nullopt;

  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bn(BN_CTX_new());
  if (!group || !bn) return std::nullopt;
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_oct2point(group.get(), point.get(), q.data(), q.size(), bn.get()) != 1) return std::nullopt;
  if (EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), bn.get()) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 65> out{};
  // A compressed input is expanded here, so the result is always 65 bytes starting with 0x04.
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bn.get()) !=
      out.size()) {
    return std::nullopt;
  }
  return out;
}

bool verify_ecdsa_p256(ByteView q, ByteView inner_signature, ByteView message) {
  auto point = decode_p256_point(q);
  if (!point) return false;

  SshReader inner(inner_signature);
  auto r_mpint = inner.read_string();
  if (!r_mpint) return false;
  auto s_mpint = inner.read_string();
  if (!s_mpint || !inner.at_end()) return false;
  auto r = scalar_from_mpint(*r_mpint);
  auto s = scalar_from_mpint(*s_mpint);
  // The range checks come before any key object is built, so an out-of-range r or s never reaches
  // OpenSSL.
  if (!r || !s || !is_valid_scalar(*r) || !is_valid_scalar(*s)) return false;

  PkeyPtr key = p256_public_key(*point);
  if (!key) return false;
  auto der = der_signature(*r, *s);
  if (!der) return false;
  return digest_verify(key.get(), "SHA256", ByteView(*der), message);
}

bool verify_ecdsa_signature(ByteView public_blob, ByteView message, ByteView signature_blob) {
  SshReader key(public_blob);
  auto type = key.read_string();
  if (!type || !bytes_equal(*type, kEcdsaP256KeyType)) return false;
  auto curve = key.read_string();
  if (!curve || !bytes_equal(*curve, kEcdsaP256Curve)) return false;
  auto q = key.read_string();
  // An empty Q is refused here; any other malformed Q is left to decode_p256_point.
  if (!q || q->empty() || !key.at_end()) return false;

  SshReader sig(signature_blob);
  auto name = sig.read_string();
  // The signature names its own algorithm, which must match the key's, so a P-256 key with an
  // ssh-ed25519 signature fails.
  if (!name || !bytes_equal(*name, kEcdsaP256KeyType)) return false;
  auto inner = sig.read_string();
  if (!inner || !sig.at_end()) return false;

  return verify_ecdsa_p256(*q, *inner, message);
}

bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  // Ed25519 hashes internally: no digest name.
  return digest_verify(key.get(), nullptr, signature, message);
}

bool verify_ed25519_signature(ByteView public_blob, ByteView message, ByteView signature_blob) {
  SshReader key(public_blob);
  auto type = key.read_string();
  if (!type || !bytes_equal(*type, kEd25519KeyType)) return false;
  auto pk = key.read_string();
  if (!pk || pk->size() != 32 || !key.at_end()) return false;

  SshReader sig(signature_blob);
  auto name = sig.read_string();
  if (!name || !bytes_equal(*name, kEd25519KeyType)) return false;
  auto bytes = sig.read_string();
  if (!bytes || bytes->size() != 64 || !sig.at_end()) return false;

  return verify_ed25519(*pk, message, *bytes);
}

bool verify_ssh_signature(ByteView public_blob, ByteView message, ByteView signature_blob) {
  // Only the first string is read here; the chosen verifier re-reads and checks the whole blob.
  auto type = blob_key_type(public_blob);
  if (!type) return false;
  if (*type == kEcdsaP256KeyType) return verify_ecdsa_signature(public_blob, message, signature_blob);
  if (*type == kEd25519KeyType) return verify_ed25519_signature(public_blob, message, signature_blob);
  // Key types other than the two answer false, including ssh-rsa blobs from
  // encode_rsa_public_blob.
  return false;
}

}  // namespace vorlind
