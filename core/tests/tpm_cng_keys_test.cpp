// TPM key operations over a scripted layer: blob parsing and its texts, the
// signature shapes, enumeration, random numbers and PIN derivation.
#include "tpm/cng_keys.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "sshwire/blobs.h"
#include "tests/support/fake_key_storage.h"
#include "tpm/user_key_flows.h"

namespace vorlind {
namespace {

using platform::TpmStatus;
using testing::FakeKeyStorage;

// A user-key name: the lowercase prefix followed by 32 lowercase hex digits. Enumeration keeps
// names of exactly this form.
constexpr std::string_view kId = "vorlind-00112233445566778899aabbccddeeff";

// Writes a u32 least significant byte first, which is the byte order of the blob headers here,
// unlike the big-endian SSH wire format.
void put_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An 8-byte header (magic, then cbKey) followed by body bytes filled with 0x42. A P-256 blob is
// accepted only with a 64-byte body; a 63-byte body is refused.
Bytes ecc_blob(std::uint32_t magic, std::uint32_t cb_key, std::size_t body) {
  Bytes blob;
  put_u32le(blob, magic);
  put_u32le(blob, cb_key);
  blob.resize(8 + body, 0x42);
  return blob;
}

// A 24-byte header of six u32 fields: magic, modulus bit length, exponent size, modulus size and
// two zero fields. The exponent and modulus follow. cut removes bytes from the end to make a
// truncated blob.
Bytes rsa_blob(std::uint32_t magic, const Bytes& e, const Bytes& n, std::size_t cut = 0) {
  Bytes blob;
  put_u32le(blob, magic);
  put_u32le(blob, static_cast<std::uint32_t>(n.size() * 8));
  put_u32le(blob, static_cast<std::uint32_t>(e.size()));
  put_u32le(blob, static_cast<std::uint32_t>(n.size()));
  put_u32le(blob, 0);
  put_u32le(blob, 0);
  blob.insert(blob.end(), e.begin(), e.end());
  blob.insert(blob.end(), n.begin(), n.end());
  blob.resize(blob.size() - cut);
  return blob;
}

// open() stores the fake key under kId, which replaces any earlier one, then reopens the provider
// and opens the key. layer_ records what the operations passed on, such as flags, padding hash,
// authorization and call counts.
class CngKeysTest : public ::testing::Test {
 protected:
  CngKey open(FakeKeyStorage::Key key) {
    layer_.keys[std::string(kId)] = std::move(key);
    provider_ = open_provider(layer_).value();
    auto opened = open_cng_key(provider_, kId, kUserKeyOpenFlags);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  FakeKeyStorage layer_;
  CngProvider provider_;
};

// The ECC export is tried first. If it is present but malformed, the error stands even when a
// valid RSA blob exists. Only when no ECC export exists is the RSA blob parsed. With neither, the
// platform's export failure text is reported.
TEST_F(CngKeysTest, ExportRefusesMalformedBlobsWithTheirTexts) {
  const Bytes e{0x01, 0x00, 0x01};
  const Bytes n(256, 0x80);
  struct Case {
    const char* what;
    std::optional<Bytes> ecc;
    std::optional<Bytes> rsa;
    std::string text;
  } cases[] = {
      {"7-byte ECC blob", Bytes(7, 0), rsa_blob(platform::kRsaPublicMagic, e, n), "ECC blob too short"},
      // Another curve: no fall-back to the RSA export.
      {"P-384 blob", ecc_blob(0x33534345, 48, 96), rsa_blob(platform::kRsaPublicMagic, e, n),
       "unexpected ECC blob (magic=0x33534345, cbKey=48)"},
      {"71-byte P-256 blob", ecc_blob(platform::kEccP256PublicMagic, 32, 63), std::nullopt,
       "unexpected ECC blob (magic=0x31534345, cbKey=32)"},
      {"8-byte blob of zeros", Bytes(8, 0), std::nullopt, "unexpected ECC blob (magic=0x0, cbKey=0)"},
      {"23-byte RSA blob", std::nullopt, Bytes(23, 0), "RSA blob too short"},
      {"wrong RSA magic", std::nullopt, rsa_blob(0x32415352, e, n), "unexpected RSA blob (magic=0x32415352)"},
      {"truncated modulus", std::nullopt, rsa_blob(platform::kRsaPublicMagic, e, n, 1),
       "unexpected RSA blob (magic=0x31415352)"},
      {"no export at all", std::nullopt, std::nullopt,
       "export public key (size): The requested operation is not supported. (0x80090009)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CngKey key = open({c.ecc, c.rsa});
    auto exported = export_public_blob(key);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), StoreError::crypto(c.text));
  }
}

// The SSH public blob is built from the X and Y halves that follow the 8-byte ECC header.
TEST_F(CngKeysTest, ExportGivesSshBlobsOfBothKinds) {
  Bytes x(32), y(32);
  for (int i = 0; i < 32; ++i) x[i] = static_cast<std::uint8_t>(i), y[i] = static_cast<std::uint8_t>(0xff - i);
  Bytes ecc = ecc_blob(platform::kEccP256PublicMagic, 32, 0);
  ecc.insert(ecc.end(), x.begin(), x.end());
  ecc.insert(ecc.end(), y.begin(), y.end());
  CngKey key = open({ecc, std::nullopt});
  auto exported = export_public_blob(key);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->kind, KeyAlgorithm::EcdsaP256);
  EXPECT_EQ(exported->blob, encode_ecdsa_p256_public_blob(std::span<const std::uint8_t, 32>(x),
                                                          std::span<const std::uint8_t, 32>(y)));

  // Top bits set in exponent and modulus: both mpints get a leading zero.
  const Bytes e{0x81}, n(256, 0x90);
  CngKey rsa_key = open({std::nullopt, rsa_blob(platform::kRsaPublicMagic, e, n)});
  auto rsa = export_public_blob(rsa_key);
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->kind, KeyAlgorithm::Rsa2048);
  Bytes expected;
  write_ssh_string(expected, "ssh-rsa");
  write_mpint(expected, e);
  write_mpint(expected, n);
  EXPECT_EQ(rsa->blob, expected);
  // 4 + 7 + 4 skips the length of "ssh-rsa", its 7 bytes and the exponent's length field, which
  // lands on the exponent's first byte.
  EXPECT_EQ(expected[4 + 7 + 4], 0x00);  // e = 00 81
}

// The raw ECDSA signature must be exactly 64 bytes, split into r (first 32) and s (last 32).
// Signing uses the silent flag.
TEST_F(CngKeysTest, EcdsaSignatureMustBe64Bytes) {
  FakeKeyStorage::Key short_signature;
  short_signature.signature = Bytes(63, 0x80);
  CngKey key = open(short_signature);
  auto signed_blob = sign_ecdsa(key, as_bytes("data"));
  ASSERT_FALSE(signed_blob);
  EXPECT_EQ(signed_blob.error(), StoreError::crypto("bad raw signature length 63"));

  FakeKeyStorage::Key good;
  good.signature = Bytes(64, 0x80);
  CngKey good_key = open(good);
  auto blob = sign_ecdsa(good_key, as_bytes("data"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, encode_ecdsa_p256_signature_blob(ByteView(good.signature).first(32),
                                                    ByteView(good.signature).last(32)));
  EXPECT_EQ(layer_.last_sign_flags, platform::kSilentFlag);
}

// What a wrong PIN and a locked TPM say, from the TPM's dictionary-attack
// state: tries left, or for how long every key stays locked.
TEST(PinTexts, SayTriesLeftAndHowLongTheLockLasts) {
  using platform::TpmLockoutState;
  // The expected texts show what the state's values mean. The first two are failures so far and
  // the maximum, so 1 of 32 leaves 31. Reaching the maximum counts as locked even when the last
  // flag is false. A maximum of 0 gives no count at all.
  struct Case {
    PinKind pin;
    std::optional<TpmLockoutState> after;
    std::string wrong;
  };
  const std::vector<Case> cases = {
      {PinKind::Key, std::nullopt, "wrong PIN"},
      {PinKind::Policy, std::nullopt, "wrong policy PIN"},
      {PinKind::Key, TpmLockoutState{1, 32, 600, false}, "wrong PIN; 31 more wrong PINs lock every key on this TPM"},
      {PinKind::Policy, TpmLockoutState{31, 32, 600, false},
       "wrong policy PIN; one more wrong PIN locks every key on this TPM"},
      {PinKind::Key, TpmLockoutState{32, 32, 600, true},
       "wrong PIN; it locked every key on this TPM: one failure is forgiven every 10 minutes"},
      {PinKind::Key, TpmLockoutState{3, 3, 7200, false},
       "wrong PIN; it locked every key on this TPM: one failure is forgiven every 2 hours"},
      {PinKind::Key, TpmLockoutState{0, 0, 600, false}, "wrong PIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrong);
    EXPECT_EQ(wrong_pin_text(c.pin, c.after), c.wrong);
  }
  // Whole minutes and hours get words, and 60, 3600 and 1 are singular, but 90 stays in seconds.
  // An interval of 0 means only a lockout reset helps.
  const std::vector<std::pair<std::uint32_t, std::string>> intervals = {
      {600, "one failure is forgiven every 10 minutes"}, {60, "one failure is forgiven every minute"},
      {3600, "one failure is forgiven every hour"},      {1, "one failure is forgiven every second"},
      {90, "one failure is forgiven every 90 seconds"},
      {0, "waiting forgives nothing: only a reset with the TPM's lockout authorization "
          "(tpm2_dictionarylockout --clear-lockout) unlocks them"},
  };
  for (const auto& [seconds, text] : intervals) EXPECT_EQ(forgiveness_text(seconds), text) << seconds;
  // The lockout text says that key and policy PINs share one failure count, then adds the
  // forgiveness text.
  EXPECT_EQ(lockout_text(TpmLockoutState{32, 32, 600, true}),
            "every key on this TPM is locked after too many wrong PINs (key and policy PINs count alike); one "
            "failure is forgiven every 10 minutes");
}

// A refused authorization becomes "wrong PIN" wrapping the crypto error. That error carries the
// step label and the platform text, with the code as 8 uppercase hex digits.
TEST_F(CngKeysTest, SignFailuresCarryTheLabelAndPlatformText) {
  FakeKeyStorage::Key failing;
  failing.sign_failure = TpmStatus::failure(0x0000098e, "tpm:session(1):the authorization HMAC check failed");
  CngKey key = open(failing);
  auto refused = sign_ecdsa(key, as_bytes("data"));
  ASSERT_FALSE(refused);
  // A refused authorization is a wrong PIN; a layer that cannot read the
  // lockout state gives no count.
  EXPECT_EQ(format_store_error(refused.error()),
            "wrong PIN (TPM / crypto provider error: sign (size): tpm:session(1):the authorization HMAC check failed "
            "(0x0000098E))");
}

// Flag 2 picks rsa-sha2-256 with SHA256, and flag 4 picks rsa-sha2-512. With both bits set (6),
// SHA512 wins. The layer always receives sign flags 0x42.
TEST_F(CngKeysTest, RsaFlagsChooseTheHashAndFlagsZeroIsRefusedBeforeSigning) {
  const Bytes raw(256, 0x5a);
  struct Case {
    std::uint32_t flags;
    std::string_view algorithm;
    std::string_view hash;
  } cases[] = {{2, kRsaSha256, "SHA256"}, {4, kRsaSha512, "SHA512"}, {6, kRsaSha512, "SHA512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    FakeKeyStorage::Key k;
    k.signature = raw;
    CngKey key = open(k);
    auto blob = sign_rsa(key, as_bytes("data"), c.flags);
    ASSERT_TRUE(blob);
    EXPECT_EQ(*blob, encode_rsa_signature_blob(c.algorithm, raw));
    EXPECT_EQ(layer_.last_padding_hash, std::string(c.hash));
    EXPECT_EQ(layer_.last_sign_flags, 0x42u);
  }
  CngKey key = open({});
  layer_.sign_calls = 0;
  // Flags 0 would ask for SHA-1, so the request is refused before any sign call, which leaves
  // sign_calls at 0.
  auto refused = sign_rsa(key, as_bytes("data"), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::other("legacy ssh-rsa (SHA-1) is not supported; use rsa-sha2-256/512"));
  EXPECT_EQ(layer_.sign_calls, 0);
}

// Enumeration keeps only names of kId's exact form, in listed order. Uppercase hex, 31 or 33
// digits, another prefix and other names are all dropped.
TEST_F(CngKeysTest, EnumerationKeepsOnlyUserKeyNamesAndReportsFailure) {
  layer_.listed_names = {"vorlind-policy-v3",
                         std::string(kId),
                         "vorlind-00112233445566778899AABBCCDDEEFF",
                         "vorlind-00112233445566778899aabbccddeef",
                         "vorlind-00112233445566778899aabbccddeeff0",
                         "xorlind-00112233445566778899aabbccddeeff",
                         "vorlind-fedcba98765432100123456789abcdef",
                         "OtherApp-Key"};
  auto provider = open_provider(layer_);
  ASSERT_TRUE(provider);
  auto names = enumerate_tpm_keys(*provider);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{std::string(kId), "vorlind-fedcba98765432100123456789abcdef"}));

  // An enumeration failure is labelled with its step and carries the platform text and code.
  layer_.enumerate_failure = TpmStatus::failure(0x80090030, "The device that is required by this cryptographic provider is not ready for use.");
  auto failed = enumerate_tpm_keys(*provider);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            StoreError::crypto("enumerate TPM keys: The device that is required by this cryptographic provider is "
                               "not ready for use. (0x80090030)"));
}

TEST_F(CngKeysTest, ProviderAndKeyFailures) {
  // The trailing newline of the platform message is trimmed, and 111 is shown as 0x0000006F.
  layer_.open_provider_failure = TpmStatus::failure(111, "Connection refused\n");
  auto refused = open_provider(layer_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::crypto("open Platform Crypto Provider (is TPM 2.0 present & enabled?): "
                                                "Connection refused (0x0000006F)"));
  layer_.open_provider_failure.reset();

  auto provider = open_provider(layer_);
  ASSERT_TRUE(provider);
  // Opening a key the layer does not hold gives not_found rather than a crypto error.
  auto missing = open_cng_key(*provider, kId, kUserKeyOpenFlags);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::not_found());
}

// An empty message leaves only the code, and trailing CR, LF and spaces are trimmed before the
// code is added.
TEST_F(CngKeysTest, PlatformErrorTextWithoutMessageIsOnlyTheCode) {
  EXPECT_EQ(platform_error_text(TpmStatus::failure(0x1f, "")), "0x0000001F");
  EXPECT_EQ(platform_error_text(TpmStatus::failure(0xC0000001, "failed \r\n")), "failed (0xC0000001)");
}

// A new name is the prefix plus 16 random bytes in lowercase hex. When the preferred generator
// fails, the fallback is called once. When both fail, an Other error carries the OS text.
TEST_F(CngKeysTest, RandomNamesUseTheFallbackAndReportWhenBothFail) {
  auto name = new_key_name(layer_);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "vorlind-abababababababababababababababab");
  EXPECT_TRUE(platform::is_user_key_name(*name));

  layer_.random_failure = TpmStatus::failure(0xC0000001, "preferred generator failed");
  layer_.random_byte = 0x0f;
  name = new_key_name(layer_);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "vorlind-0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
  EXPECT_EQ(layer_.fallback_random_calls, 1);

  layer_.fallback_random_failure = TpmStatus::failure(5, "Input/output error");
  auto failed = new_key_name(layer_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreError::other("OS random number generator failed: Input/output error (0x00000005)"));
}

// The salted digest is SHA-256 over the domain string with its trailing NUL, then the salt, then
// the PIN. With no configuration it is SHA-256 of the PIN alone, so the two differ.
TEST_F(CngKeysTest, KeyPinDigestAndItsVersions) {
  auto sha = [](const Bytes& input) {
    Bytes digest(32);
    SHA256(input.data(), input.size(), digest.data());
    return digest;
  };
  PinKdfConfig kdf;
  for (std::size_t i = 0; i < kdf.salt.size(); ++i) kdf.salt[i] = static_cast<std::uint8_t>(i);

  // The domain is part of every stored key's authorization: pin its bytes.
  Bytes input{'v', 'o', 'r', 'l', 'i', 'n', 'd', '-', 'k', 'e', 'y', '-', 'p', 'i', 'n', '-', 'v', '1', 0};
  input.insert(input.end(), kdf.salt.begin(), kdf.salt.end());
  input.insert(input.end(), {'1', '2', '3', '4'});
  auto salted = key_pin_digest("1234", kdf);
  ASSERT_TRUE(salted);
  EXPECT_EQ(Bytes(salted->bytes().begin(), salted->bytes().end()), sha(input));

  auto legacy = key_pin_digest("1234", std::nullopt);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(Bytes(legacy->bytes().begin(), legacy->bytes().end()), sha(Bytes{'1', '2', '3', '4'}));
  EXPECT_NE(*legacy, *salted);

  // Another version, or a salt of another size (a damaged or foreign
  // record), is refused before anything reaches the key.
  struct Refused {
    std::uint8_t version;
    std::size_t salt_size;
    const char* text;
  };
  // Any version other than 1, or any salt size other than 16, is refused before an authorization
  // value reaches the key.
  for (const Refused& row : {Refused{2, 16, "unsupported or corrupt PIN derivation version 2"},
                             Refused{1, 15, "unsupported or corrupt PIN derivation version 1"},
                             Refused{1, 17, "unsupported or corrupt PIN derivation version 1"},
                             Refused{1, 0, "unsupported or corrupt PIN derivation version 1"}}) {
    PinKdfConfig odd = kdf;
    odd.version = row.version;
    odd.salt.resize(row.salt_size);
    CngKey key = open({});
    auto refused = derive_key_pin(key, "1234", odd);
    ASSERT_FALSE(refused) << row.salt_size;
    EXPECT_EQ(refused.error(), StoreError::other(row.text));
    EXPECT_TRUE(layer_.last_auth.empty());  // nothing was set
  }
}

// The create flow makes the TPM key under a generated name, then hands the name and public blob to
// the recorder. If recording fails, that key is deleted and the recorder's error is returned
// unchanged.
TEST_F(CngKeysTest, CreateFlowDeletesTheKeyWhenRecordingFails) {
  layer_.new_key.ecc_blob = ecc_blob(platform::kEccP256PublicMagic, 32, 64);
  layer_.random_byte = 0x01;
  const std::string id = "vorlind-01010101010101010101010101010101";
  auto created = create_user_tpm_key(layer_, "1234", PinKdfConfig{}, [&](const std::string& name, const Bytes&) {
    EXPECT_EQ(name, id);
    return StoreResult<void>(unexpected(StoreError::io(IoError::custom("disk full"))));
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), StoreError::io(IoError::custom("disk full")));
  EXPECT_EQ(layer_.deleted, std::vector<std::string>{id});

  created = create_user_tpm_key(layer_, "1234", PinKdfConfig{}, [](const std::string&, const Bytes&) {
    return StoreResult<void>();
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, id);
  EXPECT_EQ(created->public_blob.size(), kEcdsaP256PublicBlobSize);
  // On success the key's authorization is the 32-byte PIN digest.
  EXPECT_EQ(layer_.last_auth.size(), 32u);
}

// The random byte fixes the generated name, and a key of that name already exists. The create step
// fails and is reported under its step label.
TEST_F(CngKeysTest, CreateFlowLabelsItsSteps) {
  layer_.random_byte = 0x01;
  layer_.keys["vorlind-01010101010101010101010101010101"] = {};
  auto created = create_user_tpm_key(layer_, "1234", PinKdfConfig{}, [](const std::string&, const Bytes&) {
    return StoreResult<void>();
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), StoreError::crypto("create key in TPM: Object already exists. (0x80090009)"));
}

}  // namespace
}  // namespace vorlind
