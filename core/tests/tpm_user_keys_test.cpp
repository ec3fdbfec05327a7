// User keys in a real TPM (swtpm): create under a PIN, sign, verify with
// OpenSSL and ssh-keygen, survive a TPM restart, fail on another TPM, wrong
// PINs and the lockout counter, enumeration, RSA keys of earlier versions,
// and ids that must never reach the provider.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sshwire/blobs.h"
#include "tests/support/openssl_verify.h"
#include "tests/support/rsa_fixture_key.h"
#include "tests/support/swtpm.h"
#include "tpm/cng_keys.h"
#include "tpm/user_key_flows.h"
#include "util/base64.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// The PIN used for key creation and for the right-PIN attempts; tests that need a wrong one pass
// "wrong horse".
constexpr std::string_view kPin = "correct horse";

// Runs a shell command with stderr merged into stdout and returns everything it printed. If popen
// fails the result is empty, so the caller's comparison fails instead of crashing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

// Reads a whole file as bytes. A missing file gives an empty Bytes because the stream starts out
// failed.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// OpenSSL's verdict on an ECDSA signature blob against an ECDSA public blob.
bool openssl_accepts_ecdsa(const Bytes& public_blob, ByteView data, const Bytes& signature_blob) {
  // An SSH ECDSA public blob holds three strings: key type, curve name and the point Q. The first
  // two are skipped, and Q must be 65 bytes: a leading format byte, then 32 bytes of X and 32
  // bytes of Y.
  SshReader key(public_blob);
  if (!key.read_string() || !key.read_string()) return false;
  auto q = key.read_string();
  if (!q || q->size() != 65) return false;
  // The signature blob is a name string wrapping an inner string, which in turn holds r and s as
  // two strings.
  SshReader sig(signature_blob);
  auto name = sig.read_string();
  auto inner = sig.read_string();
  if (!name || !bytes_equal(*name, "ecdsa-sha2-nistp256") || !inner) return false;
  SshReader rs(*inner);
  auto r = rs.read_string();
  auto s = rs.read_string();
  if (!r || !s) return false;
  // Offsets 1 and 33 split Q into X and Y, skipping the format byte.
  return testing::openssl_verify_p256(q->subspan(1, 32), q->subspan(33, 32), data, *r, *s);
}

// Fixture for a test TPM. home(), tpm() and the restart calls come from SwtpmTest.
class TpmUserKeysTest : public testing::SwtpmTest {
 protected:
  // The folder where these tests expect one file per key, named by the key id.
  fs::path provider_folder() { return home().data_home() / "io.vorlind.agent" / "tpm-keys"; }

  // Each call draws a new random salt, so two keys made with the same PIN still get different KDF
  // settings. A random-source failure is recorded, but a config is still returned.
  PinKdfConfig fresh_kdf() {
    PinKdfConfig kdf;
    EXPECT_TRUE(fill_os_random(layer(), kdf.salt));
    return kdf;
  }

  // The store callback accepts any id and blob without keeping them. On failure the test is marked
  // failed and an empty CreatedTpmKey comes back, so later asserts on it fail too.
  CreatedTpmKey create(std::string_view pin, const PinKdfConfig& kdf) {
    auto created = create_user_tpm_key(layer(), pin, kdf, [](const std::string&, const Bytes&) {
      return StoreResult<void>();
    });
    EXPECT_TRUE(created) << format_store_error(created.error());
    return created ? std::move(*created) : CreatedTpmKey{};
  }

  // flags defaults to 0. The RSA cases pass agent flags, and a kdf of nullopt selects the PIN-only
  // derivation.
  StoreResult<Bytes> sign(const std::string& id, std::string_view pin, const std::optional<PinKdfConfig>& kdf,
                          std::string_view data, std::uint32_t flags = 0) {
    return sign_with_user_key(layer(), id, as_bytes(data), pin, kdf, flags);
  }

  static platform::KeyStorageLayer& layer() { return platform::system_key_storage(); }
};

TEST_F(TpmUserKeysTest, CreatedKeySignsVerifiesAndSurvivesRestartButNotAnotherTpm) {
  const PinKdfConfig kdf = fresh_kdf();
  const CreatedTpmKey key = create(kPin, kdf);
  ASSERT_TRUE(platform::is_user_key_name(key.id));
  ASSERT_EQ(key.public_blob.size(), kEcdsaP256PublicBlobSize);

  // ssh-keygen takes the exported blob as a 256-bit ECDSA key.
  const fs::path pub = home().root() / "key.pub";
  // Writes a one-line OpenSSH public key file with the comment "test".
  std::ofstream(pub) << "ecdsa-sha2-nistp256 " << base64_encode(key.public_blob) << " test\n";
  const std::string listed = run("ssh-keygen -lf " + pub.string());
  // ssh-keygen prints bits, fingerprint, comment and type. Matching ssh_fingerprint shows that
  // both read the blob the same way.
  EXPECT_EQ(listed, "256 " + ssh_fingerprint(key.public_blob) + " test (ECDSA)\n");

  auto signature = sign(key.id, kPin, kdf, "data to sign");
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(openssl_accepts_ecdsa(key.public_blob, as_bytes("data to sign"), *signature));
  // Confirms that the verifier does not accept every signature.
  EXPECT_FALSE(openssl_accepts_ecdsa(key.public_blob, as_bytes("other data"), *signature));

  // After restart_tpm the same key file must still sign. After restart_tpm_fresh it must fail with
  // a Crypto error whose detail starts with "sign: ".
  restart_tpm();
  signature = sign(key.id, kPin, kdf, "after restart");
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(openssl_accepts_ecdsa(key.public_blob, as_bytes("after restart"), *signature));

  restart_tpm_fresh();
  auto refused = sign(key.id, kPin, kdf, "on another TPM");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Crypto);
  EXPECT_TRUE(refused.error().detail().starts_with("sign: ")) << refused.error().detail();
}

TEST_F(TpmUserKeysTest, WrongPinCountsOneFailureAndTheRightPinStillSigns) {
  const PinKdfConfig kdf = fresh_kdf();
  const CreatedTpmKey key = create(kPin, kdf);
  // Long recovery so the counter cannot heal while the test looks at it.
  tpm().set_dictionary_attack(1000, 3600, 1);
  // The destructor restores the settings even when an ASSERT leaves the test early, so later tests
  // do not inherit the one-hour recovery.
  struct Restore {
    ~Restore() { tpm().set_dictionary_attack(1000, 1, 1); }
  } restore;
  // Read first because the counter may be nonzero already. With before = 0 the message below says
  // 999 more.
  const std::uint32_t before = tpm().lockout_counter();

  auto refused = sign(key.id, "wrong horse", kdf, "data");
  ASSERT_FALSE(refused);
  // The TPM's own count says how many more failures lock every key.
  EXPECT_EQ(format_store_error(refused.error()),
            "wrong PIN; " + std::to_string(1000 - before - 1) +
                " more wrong PINs lock every key on this TPM (TPM / crypto provider error: sign: tpm:session(1):the "
                "authorization HMAC check failed and DA counter incremented (0x0000098E))");
  // Exactly one failure is counted per wrong PIN.
  EXPECT_EQ(tpm().lockout_counter(), before + 1);

  // The counter is still far below the limit, so the right PIN signs.
  auto signature = sign(key.id, kPin, kdf, "data");
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(openssl_accepts_ecdsa(key.public_blob, as_bytes("data"), *signature));
}

// A TPM set as a typical PC's (forgiving one failure every 10 minutes), with
// 2 tries: the second wrong PIN locks every key; then even the right PIN is
// refused by the TPM, and the check made before any prompt refuses too.
TEST_F(TpmUserKeysTest, AfterTheLastTryEveryKeyIsLockedAndSaysForHowLong) {
  const PinKdfConfig kdf = fresh_kdf();
  const CreatedTpmKey key = create(kPin, kdf);
  // Two tries and 600 seconds of recovery, per the comment above. The pre-prompt check passes
  // while nothing has failed yet.
  testing::ScopedDictionaryAttack tries(tpm(), 2, 600, 1);
  ASSERT_TRUE(refuse_in_lockout(layer()));

  // The same text is expected both from the TPM refusal in the third step and from
  // refuse_in_lockout, the latter without the provider error suffix.
  const std::string locked = "every key on this TPM is locked after too many wrong PINs (key and policy PINs count "
                             "alike); one failure is forgiven every 10 minutes";
  struct Step {
    std::string pin;
    std::string text;
  };
  // Order matters, since each step relies on the counter left by the one before: 0 failures lead
  // to "one more", 1 leads to "it locked", and then even the right PIN hits lockout mode.
  const std::vector<Step> steps = {
      {"wrong horse", "wrong PIN; one more wrong PIN locks every key on this TPM (TPM / crypto provider error: sign: "
                      "tpm:session(1):the authorization HMAC check failed and DA counter incremented (0x0000098E))"},
      {"wrong horse", "wrong PIN; it locked every key on this TPM: one failure is forgiven every 10 minutes (TPM / "
                      "crypto provider error: sign: tpm:session(1):the authorization HMAC check failed and DA counter "
                      "incremented (0x0000098E))"},
      {std::string(kPin), locked + " (TPM / crypto provider error: sign: tpm:warn(2.0): authorizations for objects subject to DA "
                      "protection are not allowed at this time because the TPM is in DA lockout mode (0x00000921))"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    auto refused = sign(key.id, step.pin, kdf, "data");
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_store_error(refused.error()), step.text);
  }
  auto before_prompt = refuse_in_lockout(layer());
  ASSERT_FALSE(before_prompt);
  EXPECT_EQ(format_store_error(before_prompt.error()), locked);

  // Once the lockout is cleared, both the pre-prompt check and signing succeed again.
  tpm().reset_lockout();
  EXPECT_TRUE(refuse_in_lockout(layer()));
  EXPECT_TRUE(sign(key.id, kPin, kdf, "data"));
}

TEST_F(TpmUserKeysTest, PinWhoseDigestEndsInZeroSignsReliably) {
  const PinKdfConfig kdf = fresh_kdf();
  std::string pin;
  // An unbounded search over "pin-0", "pin-1" and onward, ending at the first PIN whose digest's
  // last byte is zero.
  for (int i = 0;; ++i) {
    pin = "pin-" + std::to_string(i);
    auto digest = key_pin_digest(pin, kdf);
    ASSERT_TRUE(digest);
    if (digest->bytes().back() == 0) break;
  }
  const CreatedTpmKey key = create(pin, kdf);
  // Three signatures with the same PIN, each verified, to show that repeated use holds.
  for (int i = 0; i < 3; ++i) {
    auto signature = sign(key.id, pin, kdf, "data");
    ASSERT_TRUE(signature) << pin << ": " << format_store_error(signature.error());
    EXPECT_TRUE(openssl_accepts_ecdsa(key.public_blob, as_bytes("data"), *signature));
  }
}

TEST_F(TpmUserKeysTest, EnumerationListsExactlyTheUserKeys) {
  auto provider = open_provider();
  ASSERT_TRUE(provider);
  // Before any key is created, enumeration succeeds and returns an empty list.
  auto empty = enumerate_tpm_keys(*provider);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const CreatedTpmKey a = create(kPin, fresh_kdf());
  const CreatedTpmKey b = create(kPin, fresh_kdf());
  // Key a's real file content is copied under four names: a policy name, an uppercase-hex id, a
  // foreign name and a ".bak" suffix. None of them may be listed, so the filter must go by name
  // and not by content.
  const Bytes file = read_file(provider_folder() / a.id);
  for (const char* other : {"vorlind-policy-v3", "vorlind-0123456789ABCDEF0123456789ABCDEF", "other-app-key",
                            "vorlind-0123456789abcdef0123456789abcdef.bak"}) {
    std::ofstream(provider_folder() / other, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto names = enumerate_tpm_keys(*provider);
  ASSERT_TRUE(names);
  // Both lists are sorted, since the test does not depend on enumeration order.
  std::sort(names->begin(), names->end());
  std::vector<std::string> expected{a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
}

TEST_F(TpmUserKeysTest, NoTpmReachable) {
  testing::ScopedEnv env;
  // Points the connection at a localhost port where the test expects no TPM to answer.
  env.set("VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1");
  auto provider = open_provider();
  ASSERT_FALSE(provider);
  const std::string text = format_store_error(provider.error());
  const std::string prefix =
      "TPM / crypto provider error: open Platform Crypto Provider (is TPM 2.0 present & enabled?): ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size() + 10) << text;  // the platform's text and code follow
  // The last 12 characters are "(0x", 8 hex digits and ")": 3 + 8 + 1.
  EXPECT_EQ(text.substr(text.size() - 12, 3), "(0x") << text;
}

TEST_F(TpmUserKeysTest, RsaKeysOfEarlierVersionsSignByTheAgentFlags) {
  const std::string id = "vorlind-aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
  // Earlier versions derived the authorization from the PIN alone.
  auto digest = key_pin_digest(kPin, std::nullopt);
  ASSERT_TRUE(digest);
  testing::write_rsa_fixture_key(tpm().tcti(), provider_folder(), id, digest->bytes());

  auto provider = open_provider();
  ASSERT_TRUE(provider);
  auto key = open_cng_key(*provider, id, kUserKeyOpenFlags);
  ASSERT_TRUE(key);
  auto exported = export_public_blob(*key);
  ASSERT_TRUE(exported) << format_store_error(exported.error());
  EXPECT_EQ(exported->kind, KeyAlgorithm::Rsa2048);
  // The ssh-rsa blob holds the type, then e, then n.
  SshReader reader(exported->blob);
  auto type = reader.read_string();
  auto e = reader.read_string();
  auto n = reader.read_string();
  ASSERT_TRUE(type && e && n);
  EXPECT_TRUE(bytes_equal(*type, "ssh-rsa"));
  EXPECT_EQ(n->size(), 257u);  // 2048 bits with the top bit set: a leading zero byte

  // Agent flag 2 selects rsa-sha2-256 and 4 selects rsa-sha2-512. With 6, both bits are set and
  // SHA-512 wins.
  struct Case {
    std::uint32_t flags;
    std::string_view algorithm;
    std::string_view hash;
  } cases[] = {{2, "rsa-sha2-256", "SHA256"}, {4, "rsa-sha2-512", "SHA512"}, {6, "rsa-sha2-512", "SHA512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto signature = sign(id, kPin, std::nullopt, "rsa data", c.flags);
    ASSERT_TRUE(signature) << format_store_error(signature.error());
    SshReader sig(*signature);
    auto name = sig.read_string();
    auto raw = sig.read_string();
    ASSERT_TRUE(name && raw);
    EXPECT_TRUE(bytes_equal(*name, c.algorithm));
    EXPECT_TRUE(testing::openssl_verify_rsa(*e, *n, c.hash, as_bytes("rsa data"), *raw));
  }
  // Flags 0 would mean SHA-1 ssh-rsa, which is refused before any signing happens.
  auto refused = sign(id, kPin, std::nullopt, "rsa data", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::other("legacy ssh-rsa (SHA-1) is not supported; use rsa-sha2-256/512"));
}

TEST_F(TpmUserKeysTest, IdsThatAreNotUserKeysNeverReachTheProvider) {
  const CreatedTpmKey key = create(kPin, fresh_kdf());
  const Bytes file = read_file(provider_folder() / key.id);
  // Files that such ids would reach if they were used as names.
  const fs::path policy = provider_folder() / "vorlind-policy-v3";
  // The file that "../x" would reach if it were joined onto the key folder.
  const fs::path outside = provider_folder().parent_path() / "x";
  for (const fs::path& target : {policy, outside}) {
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  // A path escape, the policy file name and an uppercase-hex id are all refused as ids by both
  // sign and delete.
  for (const std::string id : {"../x", "vorlind-policy-v3", "vorlind-0123456789ABCDEF0123456789ABCDEF"}) {
    SCOPED_TRACE(id);
    auto signed_blob = sign(id, kPin, std::nullopt, "data");
    ASSERT_FALSE(signed_blob);
    EXPECT_EQ(signed_blob.error(), StoreError::other("invalid user key id"));
    auto deleted = delete_user_tpm_key(layer(), id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), StoreError::other("invalid user key id"));
  }
  // Both decoy files are unchanged, so neither operation touched them.
  EXPECT_EQ(read_file(policy), file);
  EXPECT_EQ(read_file(outside), file);
}

TEST_F(TpmUserKeysTest, ConcurrentSignaturesEachGetTheirOwnConnection) {
  const PinKdfConfig kdf = fresh_kdf();
  const CreatedTpmKey key = create(kPin, kdf);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable keeps changing. Failures are only counted,
    // never asserted inside the thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        const std::string data = "thread " + std::to_string(t) + " signature " + std::to_string(i);
        auto signature = sign(key.id, kPin, kdf, data);
        if (signature && openssl_accepts_ecdsa(key.public_blob, as_bytes(data), *signature)) ++verified;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 2 signatures each gives 8.
  EXPECT_EQ(verified.load(), 8);
}

TEST_F(TpmUserKeysTest, DeletedKeyIsNotFound) {
  const PinKdfConfig kdf = fresh_kdf();
  const CreatedTpmKey key = create(kPin, kdf);
  ASSERT_TRUE(delete_user_tpm_key(layer(), key.id));
  EXPECT_FALSE(fs::exists(provider_folder() / key.id));
  auto signed_blob = sign(key.id, kPin, kdf, "data");
  ASSERT_FALSE(signed_blob);
  EXPECT_EQ(signed_blob.error(), StoreError::not_found());
  // A second delete reports not_found rather than succeeding again.
  auto deleted = delete_user_tpm_key(layer(), key.id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), StoreError::not_found());
}

}  // namespace
}  // namespace vorlind
