// The wire module against real OpenSSH: keys, certificates and signatures
// made by ssh-keygen at test time are the oracle.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "sshwire/sshwire.h"
#include "tests/support/openssh.h"
#include "tests/support/temp_dir.h"

namespace vorlind {
namespace {

namespace ossh = testing::openssh;
namespace fs = std::filesystem;

// 2030-01-01T00:00:00Z and 2030-01-02T00:00:00Z.
constexpr std::uint64_t kValidAfter = 1893456000;
// This is exactly one day, 86400 seconds, after kValidAfter.
constexpr std::uint64_t kValidBefore = 1893542400;
// This is the same window in ssh-keygen's -V form, so the certificate fields equal the two
// constants (checked in HostCertificatesReduceToTheirKey).
constexpr const char* kWindow = "20300101000000Z:20300102000000Z";

// The public key as OpenSSL reads it from `ssh-keygen -e -m PKCS8`: an
// independent route to the key's numbers.
EVP_PKEY* load_pkcs8_public(const fs::path& pub) {
  // ssh-keygen prints the key as a PEM public key on standard output, which is then read without
  // going through the wire module.
  auto r = ossh::run({"ssh-keygen", "-e", "-m", "PKCS8", "-f", pub.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  BIO* bio = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
  // This is null if the text does not parse; callers check for that and free the key they receive.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// BN_bn2bin writes minimal big-endian bytes with no sign byte. The RSA test therefore also
// requires encode_rsa_public_blob to produce SSH's mpint form from bare magnitudes.
Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

class SshWireOpenssh : public ::testing::Test {
 protected:
  // The keys are made once per suite and shared by every test. Tests add further files to the same
  // directory, so each uses its own file names.
  static void SetUpTestSuite() {
    home_ = new testing::IsolatedHome();
    dir_ = new testing::TempDir();
    const fs::path& d = dir_->path();
    ed25519_ = ossh::generate_key(d, "ed25519", "ed25519");
    ecdsa_ = ossh::generate_key(d, "ecdsa", "ecdsa");
    rsa_ = ossh::generate_key(d, "rsa", "rsa");
    ca_ = ossh::generate_key(d, "ed25519", "ca");
  }
  // The directory is deleted before the isolated home, the reverse of the order they were created.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  static inline testing::IsolatedHome* home_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  // ca_ signs every certificate. The other three are the keys under test.
  static inline ossh::KeyFiles ed25519_, ecdsa_, rsa_, ca_;
};

TEST_F(SshWireOpenssh, FingerprintsAndEncodersMatchSshKeygen) {
  // The fingerprint of each key type must equal what ssh-keygen prints for the same file.
  for (const auto* key : {&ed25519_, &ecdsa_, &rsa_}) {
    auto pub = ossh::read_public_key(key->public_key);
    EXPECT_EQ(ssh_fingerprint(pub.blob), ossh::fingerprint(key->public_key)) << pub.type;
  }

  auto ed = ossh::read_public_key(ed25519_.public_key);
  ASSERT_EQ(ed.blob.size(), kEd25519PublicBlobSize);
  std::array<std::uint8_t, 32> pk{};
  // An ed25519 public blob ends with the raw 32-byte key.
  std::copy(ed.blob.end() - 32, ed.blob.end(), pk.begin());
  EXPECT_EQ(encode_ed25519_public_blob(pk), ed.blob);

  EVP_PKEY* ec = load_pkcs8_public(ecdsa_.public_key);
  ASSERT_NE(ec, nullptr);
  // The uncompressed point is 65 bytes: a 0x04 tag, then X, then Y.
  std::array<std::uint8_t, 65> point{};
  std::size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &point_size), 1);
  EVP_PKEY_free(ec);
  ASSERT_EQ(point_size, 65u);
  std::array<std::uint8_t, 32> x{}, y{};
  // Skipping the tag byte leaves X in bytes 1 to 32 and Y in bytes 33 to 64.
  std::copy(point.begin() + 1, point.begin() + 33, x.begin());
  std::copy(point.begin() + 33, point.end(), y.begin());
  EXPECT_EQ(encode_ecdsa_p256_public_blob(x, y), ossh::read_public_key(ecdsa_.public_key).blob);

  EVP_PKEY* rsa = load_pkcs8_public(rsa_.public_key);
  ASSERT_NE(rsa, nullptr);
  Bytes e = bn_param(rsa, OSSL_PKEY_PARAM_RSA_E);
  Bytes n = bn_param(rsa, OSSL_PKEY_PARAM_RSA_N);
  EVP_PKEY_free(rsa);
  EXPECT_EQ(encode_rsa_public_blob(e, n), ossh::read_public_key(rsa_.public_key).blob);
}

// Fields of a certificate after its public key, to rebuild altered copies.
struct CertTail {
  Bytes head;  // type name, nonce and public-key fields, as they stood
  std::uint64_t serial;
  std::uint32_t type;
  Bytes key_id, principals;
  std::uint64_t valid_after, valid_before;
  Bytes critical, extensions, reserved, signature_key, signature;

  // The exact inverse of split_certificate. The serial, type and validity times are bare integers;
  // every other field is length-prefixed.
  Bytes encode() const {
    Bytes out = head;
    write_u64(out, serial);
    write_u32(out, type);
    write_ssh_string(out, key_id);
    write_ssh_string(out, principals);
    write_u64(out, valid_after);
    write_u64(out, valid_before);
    for (const Bytes* s : {&critical, &extensions, &reserved, &signature_key, &signature}) write_ssh_string(out, *s);
    return out;
  }
};

// public_key_strings is 1 for ed25519 (the key) and 2 for ecdsa (the curve name and the point).
// The type and nonce strings come before them.
CertTail split_certificate(const Bytes& cert, int public_key_strings) {
  SshReader r(cert);
  for (int i = 0; i < 2 + public_key_strings; ++i) EXPECT_TRUE(r.read_string());  // type, nonce, key
  CertTail t;
  t.head.assign(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(r.position()));
  auto bytes = [&]() {
    auto s = r.read_string();
    EXPECT_TRUE(s);
    return s ? Bytes(s->begin(), s->end()) : Bytes{};
  };
  // value() throws if the blob ends early, which fails the test instead of reading past the end.
  t.serial = r.read_u64().value();
  t.type = r.read_u32().value();
  t.key_id = bytes();
  t.principals = bytes();
  t.valid_after = r.read_u64().value();
  t.valid_before = r.read_u64().value();
  t.critical = bytes();
  t.extensions = bytes();
  t.reserved = bytes();
  t.signature_key = bytes();
  t.signature = bytes();
  EXPECT_TRUE(r.at_end());
  // Re-encoding must reproduce the blob byte for byte, proving the split lost nothing.
  EXPECT_EQ(t.encode(), cert);
  return t;
}

TEST_F(SshWireOpenssh, HostCertificatesReduceToTheirKey) {
  const fs::path& d = dir_->path();
  auto ed_cert = ossh::read_public_key(ossh::certify(ca_.private_key, ed25519_.public_key, true, kWindow));
  auto ec_cert = ossh::read_public_key(ossh::certify(ca_.private_key, ecdsa_.public_key, true, kWindow));
  EXPECT_EQ(ed_cert.type, kEd25519CertType);
  EXPECT_EQ(ec_cert.type, kEcdsaP256CertType);
  Bytes ed_plain = ossh::read_public_key(ed25519_.public_key).blob;
  Bytes ec_plain = ossh::read_public_key(ecdsa_.public_key).blob;

  // User certificate and RSA host certificate, from copies of the keys.
  fs::copy_file(ed25519_.public_key, d / "user.pub");
  fs::copy_file(rsa_.public_key, d / "rsahost.pub");
  auto user_cert = ossh::read_public_key(ossh::certify(ca_.private_key, d / "user.pub", false, kWindow));
  auto rsa_cert = ossh::read_public_key(ossh::certify(ca_.private_key, d / "rsahost.pub", true, kWindow));

  CertTail ed_tail = split_certificate(ed_cert.blob, 1);
  CertTail ec_tail = split_certificate(ec_cert.blob, 2);
  // These confirm that kWindow was read by ssh-keygen as the two constants.
  EXPECT_EQ(ed_tail.valid_after, kValidAfter);
  EXPECT_EQ(ed_tail.valid_before, kValidBefore);
  // The tail is taken by value, so each case edits its own copy.
  auto altered = [](CertTail t, auto change) {
    change(t);
    return t.encode();
  };
  Bytes appended = ed_cert.blob;
  appended.push_back(0);

  // The ecdsa certificate rebuilt with another curve name or point.
  auto ec_with = [&](std::string_view curve, ByteView q) {
    SshReader head(ec_tail.head);
    auto type = head.read_string();
    auto nonce = head.read_string();
    CertTail t = ec_tail;
    t.head.clear();
    write_ssh_string(t.head, *type);
    write_ssh_string(t.head, *nonce);
    write_ssh_string(t.head, curve);
    write_ssh_string(t.head, q);
    return t.encode();
  };
  const Bytes q(ec_plain.end() - 65, ec_plain.end());
  // The compressed form is tag 0x02 or 0x03, chosen by the parity of Y's last byte, followed by X.
  Bytes compressed = {static_cast<std::uint8_t>(0x02 | (q[64] & 1))};
  compressed.insert(compressed.end(), q.begin() + 1, q.begin() + 33);
  Bytes compressed_plain;
  write_ssh_string(compressed_plain, kEcdsaP256KeyType);
  write_ssh_string(compressed_plain, kEcdsaP256Curve);
  write_ssh_string(compressed_plain, compressed);
  Bytes off_curve = q;
  // Flipping Y's low bit moves the point off the curve.
  off_curve[64] ^= 0x01;

  struct Case {
    const char* name;
    Bytes blob;
    std::uint64_t now;
    std::optional<Bytes> expected;
  };
  // now equal to valid_after is accepted and equal to valid_before is refused. Plain ed25519 and
  // ecdsa keys pass through whatever now is, while user certificates and RSA keys are refused.
  const Case cases[] = {
      {"ed25519 host certificate", ed_cert.blob, kValidAfter + 10, ed_plain},
      {"ecdsa host certificate", ec_cert.blob, kValidAfter + 10, ec_plain},
      {"valid after equals now", ed_cert.blob, kValidAfter, ed_plain},
      {"before valid after", ed_cert.blob, kValidAfter - 1, std::nullopt},
      {"valid before equals now (expired)", ec_cert.blob, kValidBefore, std::nullopt},
      {"user certificate", user_cert.blob, kValidAfter + 10, std::nullopt},
      {"rsa host certificate", rsa_cert.blob, kValidAfter + 10, std::nullopt},
      {"one byte appended", appended, kValidAfter + 10, std::nullopt},
      {"plain ed25519", ed_plain, 0, ed_plain},
      {"plain ecdsa", ec_plain, 0, ec_plain},
      {"plain rsa", ossh::read_public_key(rsa_.public_key).blob, 0, std::nullopt},
      {"empty signature key", altered(ed_tail, [](CertTail& t) { t.signature_key.clear(); }), kValidAfter, std::nullopt},
      {"empty signature", altered(ec_tail, [](CertTail& t) { t.signature.clear(); }), kValidAfter, std::nullopt},
      {"type 1 rebuilt", altered(ec_tail, [](CertTail& t) { t.type = 1; }), kValidAfter, std::nullopt},
      {"never expires", altered(ed_tail, [](CertTail& t) { t.valid_before = ~std::uint64_t{0}; }),
       std::numeric_limits<std::uint64_t>::max() - 1, ed_plain},
      {"truncated", Bytes(ed_cert.blob.begin(), ed_cert.blob.end() - 1), kValidAfter, std::nullopt},
      {"no type name", Bytes{0, 0, 0}, 0, std::nullopt},
      {"compressed Q kept as it stood", ec_with(kEcdsaP256Curve, compressed), kValidAfter, compressed_plain},
      {"Q off the curve", ec_with(kEcdsaP256Curve, off_curve), kValidAfter, std::nullopt},
      {"identity Q", ec_with(kEcdsaP256Curve, Bytes{0x00}), kValidAfter, std::nullopt},
      {"curve not nistp256", ec_with("nistp384", q), kValidAfter, std::nullopt},
  };
  // plain_host_key returns the plain key blob or nullopt, and that is compared with each case's
  // expectation.
  for (const auto& c : cases) EXPECT_EQ(plain_host_key(c.blob, c.now), c.expected) << c.name;
}

TEST_F(SshWireOpenssh, HostCertificateValidNowUsesTheClock) {
  const fs::path& d = dir_->path();
  fs::copy_file(ecdsa_.public_key, d / "now.pub");
  // The window is relative to when ssh-keygen runs, so the one-argument call must read the current
  // clock for the certificate to be accepted.
  auto cert = ossh::read_public_key(ossh::certify(ca_.private_key, d / "now.pub", true, "-5m:+5m"));
  EXPECT_EQ(plain_host_key(cert.blob), ossh::read_public_key(ecdsa_.public_key).blob);
}

TEST_F(SshWireOpenssh, SshKeygenSignaturesVerifyOverRebuiltSignedData) {
  const std::string message = "message signed by ssh-keygen\n";
  for (const auto* key : {&ecdsa_, &ed25519_}) {
    Bytes pub = ossh::read_public_key(key->public_key).blob;
    // ssh-keygen signs the message under namespace "file". sshsig_signed_data rebuilds the exact
    // bytes that were signed.
    auto sig = ossh::parse_sshsig(ossh::sign(key->private_key, "file", message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->public_key, pub);
    Bytes data = ossh::sshsig_signed_data(*sig, message);
    const bool is_ecdsa = key == &ecdsa_;
    EXPECT_TRUE(verify_ssh_signature(pub, data, sig->signature));
    // Each type-specific verifier accepts only its own key type, while verify_ssh_signature
    // accepts both.
    EXPECT_EQ(verify_ecdsa_signature(pub, data, sig->signature), is_ecdsa);
    EXPECT_EQ(verify_ed25519_signature(pub, data, sig->signature), !is_ecdsa);

    // Every single-byte change of message or signature blob, and every
    // truncation or extension of the blob, fails.
    for (std::size_t i = 0; i < data.size(); ++i) {
      Bytes flipped = data;
      flipped[i] ^= 0x01;
      ASSERT_FALSE(verify_ssh_signature(pub, flipped, sig->signature)) << "message byte " << i;
    }
    for (std::size_t i = 0; i < sig->signature.size(); ++i) {
      Bytes flipped = sig->signature;
      flipped[i] ^= 0x01;
      ASSERT_FALSE(verify_ssh_signature(pub, data, flipped)) << "signature byte " << i;
      // Every proper prefix of the signature blob, down to empty, must be refused.
      ASSERT_FALSE(verify_ssh_signature(pub, data, Bytes(sig->signature.begin(), sig->signature.begin() + i)))
          << "truncated to " << i;
    }
    Bytes extended = sig->signature;
    extended.push_back(0);
    EXPECT_FALSE(verify_ssh_signature(pub, data, extended));
    Bytes extended_key = pub;
    extended_key.push_back(0);
    // One byte appended to the public blob must also be refused.
    EXPECT_FALSE(verify_ssh_signature(extended_key, data, sig->signature));
  }
}

}  // namespace
}  // namespace vorlind
