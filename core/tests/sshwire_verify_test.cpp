// The exact point and scalar rules of ECDSA P-256 verification, over a key
// and signature made with OpenSSL here.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "sshwire/sshwire.h"

namespace vorlind {
namespace {

using Scalar = std::array<std::uint8_t, 32>;

// Big-endian, 32 bytes. A signature whose r or s equals this value must be refused.
constexpr Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Wraps any point bytes and curve name in a key blob, so malformed points reach the verifier with
// valid framing.
Bytes public_blob_with(ByteView q, std::string_view curve = kEcdsaP256Curve) {
  Bytes blob;
  write_ssh_string(blob, kEcdsaP256KeyType);
  write_ssh_string(blob, curve);
  write_ssh_string(blob, q);
  return blob;
}

// A signature blob whose r and s strings hold exactly the given bytes.
Bytes signature_blob_with(ByteView r, ByteView s) {
  // r and s are written as given, with no trimming or sign byte, so each encoding rule can be
  // tested.
  Bytes inner;
  write_ssh_string(inner, r);
  write_ssh_string(inner, s);
  Bytes blob;
  write_ssh_string(blob, kEcdsaP256KeyType);
  write_ssh_string(blob, inner);
  return blob;
}

// Adds the given number of zero bytes in front of a 32-byte value.
Bytes with_zeros(std::size_t zeros, const Scalar& value) {
  Bytes out(zeros, 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

class EcdsaVerify : public ::testing::Test {
 protected:
  // Each test gets a fresh key and a SHA-256 ECDSA signature of message_ made by OpenSSL.
  void SetUp() override {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    std::size_t size = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, q_.data(), q_.size(), &size), 1);
    ASSERT_EQ(size, 65u);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr), 1);
    std::size_t der_size = 0;
    // The first call, with no buffer, reports the largest size. The second writes the signature
    // and updates der_size to its real length.
    ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &der_size, message_.data(), message_.size()), 1);
    Bytes der(der_size);
    ASSERT_EQ(EVP_DigestSign(ctx, der.data(), &der_size, message_.data(), message_.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);

    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size));
    ASSERT_NE(sig, nullptr);
    // Left-padding to 32 bytes keeps r and s full width even when their top bytes are zero.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r_.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s_.data(), 32);
    ECDSA_SIG_free(sig);
    blob_ = public_blob_with(q_);
  }

  // Checks r and s against the fixture's key and message.
  bool verify(ByteView r, ByteView s) { return verify_ecdsa_signature(blob_, message_, signature_blob_with(r, s)); }

  const Bytes message_ = {'s', 'i', 'g', 'n', 'e', 'd'};
  std::array<std::uint8_t, 65> q_{};
  Scalar r_{}, s_{};
  Bytes blob_;
};

TEST_F(EcdsaVerify, ScalarEncodings) {
  const Scalar zero{};
  struct Case {
    const char* name;
    Bytes r, s;
    bool expected;
  };
  const Case cases[] = {
      {"32 bytes, no prefix", with_zeros(0, r_), with_zeros(0, s_), true},
      {"r of 33 bytes starting 0x00", with_zeros(1, r_), with_zeros(0, s_), true},
      {"r of 34 bytes starting 0x00 0x00", with_zeros(2, r_), with_zeros(0, s_), false},
      {"s of 34 bytes", with_zeros(0, r_), with_zeros(2, s_), false},
      {"r zero", with_zeros(0, zero), with_zeros(0, s_), false},
      {"s empty (zero)", with_zeros(0, r_), {}, false},
      {"r equals the order", with_zeros(0, kOrder), with_zeros(0, s_), false},
      {"s equals the order", with_zeros(1, r_), with_zeros(1, kOrder), false},
  };
  // The signature encoder's own output must verify before the hand-built cases are trusted.
  EXPECT_TRUE(verify_ecdsa_signature(blob_, message_, encode_ecdsa_p256_signature_blob(r_, s_)));
  for (const auto& c : cases) EXPECT_EQ(verify(c.r, c.s), c.expected) << c.name;
}

TEST_F(EcdsaVerify, PointEncodingsAndBlobFraming) {
  // Tag 0x02 or 0x03, from the parity of Y, followed by X.
  Bytes compressed = {static_cast<std::uint8_t>(0x02 | (q_[64] & 1))};
  compressed.insert(compressed.end(), q_.begin() + 1, q_.begin() + 33);
  Bytes hybrid(q_.begin(), q_.end());
  // A hybrid tag is 0x06 or 0x07 in front of the full X and Y.
  hybrid[0] = static_cast<std::uint8_t>(0x06 | (q_[64] & 1));
  Bytes off_curve(q_.begin(), q_.end());
  off_curve[64] ^= 0x01;
  Bytes long_compressed = compressed;
  long_compressed.push_back(0);
  Bytes good_sig = encode_ecdsa_p256_signature_blob(r_, s_);
  Bytes sig_extra = good_sig;
  sig_extra.push_back(0);
  Bytes blob_extra = blob_;
  blob_extra.push_back(0);

  struct Case {
    const char* name;
    Bytes blob;
    Bytes sig;
    bool expected;
  };
  const Case cases[] = {
      {"uncompressed", blob_, good_sig, true},
      {"compressed point", public_blob_with(compressed), good_sig, true},
      {"hybrid tag", public_blob_with(hybrid), good_sig, false},
      {"identity", public_blob_with(Bytes{0x00}), good_sig, false},
      {"empty Q", public_blob_with(Bytes{}), good_sig, false},
      {"point off the curve", public_blob_with(off_curve), good_sig, false},
      {"compressed tag with 34 bytes", public_blob_with(long_compressed), good_sig, false},
      {"curve not nistp256", public_blob_with(q_, "nistp384"), good_sig, false},
      {"byte after the public blob", blob_extra, good_sig, false},
      {"byte after the signature blob", blob_, sig_extra, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_ecdsa_signature(c.blob, message_, c.sig), c.expected) << c.name;

  EXPECT_TRUE(decode_p256_point(compressed));
  // Decoding expands the compressed point to the same 65-byte uncompressed form OpenSSL gave.
  EXPECT_EQ(*decode_p256_point(compressed), q_);
}

TEST(Ed25519Verify, RefusesWrongSizes) {
  Bytes key(32, 1), sig(64, 0);
  // A 31-byte key and a 63-byte signature are refused.
  EXPECT_FALSE(verify_ed25519(Bytes(31, 1), Bytes{}, sig));
  EXPECT_FALSE(verify_ed25519(key, Bytes{}, Bytes(63, 0)));
  // The third call has the right sizes, so its refusal comes from signature checking rather than
  // the size rule.
  EXPECT_FALSE(verify_ed25519(key, Bytes{}, sig));
}

}  // namespace
}  // namespace vorlind
