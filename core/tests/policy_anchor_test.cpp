// The TPM policy anchor against a real swtpm and a real vault folder.
#include "tests/support/files.h"
#include "tpm/policy_anchor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "sshwire/verify.h"
#include "tests/support/swtpm.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_file;

// PIN for every successful create and unlock in these tests; its 13 bytes fall inside the 8 to 128
// byte range that CreateUnlockLock probes at both ends.
constexpr std::string_view kPin = "correct horse";
// Loopback port 1 is used as an endpoint nothing answers on; cut_tpm installs it so the anchor's
// next provider open fails.
constexpr std::string_view kUnreachableTcti = "swtpm:host=127.0.0.1,port=1";

// Wraps plain text in the SecretBuffer type that create, unlock and derive_policy_pin take.
SecretBuffer pin(std::string_view text) { return SecretBuffer(text); }

// Each test gets a running swtpm from SwtpmTest, a file vault in its default folder and one anchor
// bound to that vault; tests build further anchors on the same vault to act as another process.
class PolicyAnchorTest : public testing::SwtpmTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first so the TPM and the test home exist before the default vault
    // folder is resolved.
    SwtpmTest::SetUp();
    auto folder = platform::FileCredentialVault::default_folder();
    // A fatal assert in SetUp stops the test before a null vault or anchor is used.
    ASSERT_TRUE(folder.ok());
    vault = std::make_shared<platform::FileCredentialVault>(*folder);
    // The anchor shares the fixture's vault, so entries the helpers below write are exactly what
    // the anchor reads next.
    anchor = std::make_unique<TpmPolicyAnchor>(vault);
  }

  // Dereferences without a check; only targets that resolve to a path are passed here.
  fs::path entry(const std::string& target) { return *vault->entry_path(target); }

  void write_salt(std::vector<std::uint8_t> blob) {
    // Writes the salt through the vault with its label; passing a blob other than 16 bytes is how
    // tests plant a damaged salt.
    ASSERT_TRUE(vault->write(policy_pin_salt_target(), "Vorlind policy PIN salt", blob).ok());
  }
  // Deletes the entry file directly; when no salt exists yet, the non-throwing outcome of
  // fs::remove on a missing path lets loops call this unconditionally.
  void remove_salt() { fs::remove(entry(policy_pin_salt_target())); }
  // Both the read result and the entry are assumed present, so call this only after a mark was
  // written.
  std::vector<std::uint8_t> stored_mark() { return **vault->read(policy_epoch_target()); }
  void store_mark(std::vector<std::uint8_t> record) {
    // Stores raw bytes as the mark, bypassing the anchor's signing and its refusal to lower, so
    // forged or malformed records can be planted.
    ASSERT_TRUE(vault->write(policy_epoch_target(), "Vorlind policy high-water mark", record).ok());
  }

  // On success the anchor is present, salted and unlocked, the state StateTableWithKey starts
  // from.
  void create_anchor() { ASSERT_TRUE(anchor->create(pin(kPin)).ok()); }

  // Makes the TPM unreachable for this anchor until the scope ends.
  std::unique_ptr<testing::ScopedEnv> cut_tpm() {
    // The caller must hold the returned object; dropping it at once would end the override
    // immediately.
    auto env = std::make_unique<testing::ScopedEnv>();
    // The anchor picks this up on its next provider open, which is what turns an existing key
    // Unavailable in StateTableWithUnreachableKey.
    env->set("VORLIND_TCTI", std::string(kUnreachableTcti));
    return env;
  }

  std::shared_ptr<platform::FileCredentialVault> vault;
  std::unique_ptr<TpmPolicyAnchor> anchor;
};

// Records a non-fatal failure if the result unexpectedly succeeded and then returns Other, so the
// caller's comparison fails too instead of reading error() of a success.
StoreErrorKind kind_of(const StoreResult<std::vector<std::uint8_t>>& result) {
  EXPECT_FALSE(result.ok());
  // Only error() of a failed result is touched.
  return result.ok() ? StoreErrorKind::Other : result.error().kind();
}

// 16 bytes is the only salt size the anchor accepts; the 15-byte copy triggers the damaged-salt
// path.
const std::vector<std::uint8_t> kSalt16(16, 7);
const std::vector<std::uint8_t> kSalt15(15, 7);
// Arbitrary bytes to sign; the tests only check that signatures over it verify.
const std::vector<std::uint8_t> kPayload = {1, 2, 3};

// With no key, all three salt states look the same to key_status, protection_state and
// lacks_policy_pin; only sign_payload tells them apart, which shows it checks the salt before
// looking for the key.
TEST_F(PolicyAnchorTest, StateTableWithoutKey) {
  struct Row {
    std::optional<std::vector<std::uint8_t>> salt;
    StoreErrorKind sign_error;
  };
  // Missing salt gives reenrollment, a valid salt gets past the salt check and fails on the absent
  // key with NotFound, and a 15-byte salt is PolicyInvalid.
  for (const Row& row : {Row{std::nullopt, StoreErrorKind::PolicyReenrollmentRequired},
                         Row{kSalt16, StoreErrorKind::NotFound}, Row{kSalt15, StoreErrorKind::PolicyInvalid}}) {
    // Clears what the previous row wrote; on the first row no salt exists and the call does
    // nothing.
    remove_salt();
    if (row.salt) write_salt(*row.salt);
    EXPECT_EQ(anchor->key_status(), AnchorStatus::absent());
    EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired));
    auto lacks = anchor->lacks_policy_pin();
    ASSERT_TRUE(lacks.ok());
    EXPECT_TRUE(*lacks);
    EXPECT_EQ(kind_of(anchor->sign_payload(kPayload)), row.sign_error);
  }
}

TEST_F(PolicyAnchorTest, StateTableWithUnreachableKey) {
  create_anchor();
  auto cut = cut_tpm();
  AnchorStatus status = anchor->key_status();
  ASSERT_EQ(status.kind, AnchorStatusKind::Unavailable);
  // rfind with position 0 is a prefix test; the rest of the message is whatever the provider
  // reports.
  EXPECT_EQ(status.message.rfind("TPM / crypto provider error: open Platform Crypto Provider (is TPM 2.0 present & enabled?): ", 0), 0u)
      << status.message;
  // protection_state carries the very message key_status produced.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::unavailable(status.message));
  auto lacks = anchor->lacks_policy_pin();
  ASSERT_FALSE(lacks.ok());
  // lacks_policy_pin cannot answer without the provider and reports the same text as a
  // policy_invalid error.
  EXPECT_EQ(lacks.error(), StoreError::policy_invalid(status.message));
  // sign_payload follows its steps: salt first, then the provider.
  auto signed_payload = anchor->sign_payload(kPayload);
  ASSERT_FALSE(signed_payload.ok());
  // The salt is intact, so signing gets past its first step and fails at the provider with the
  // provider's message.
  EXPECT_EQ(format_store_error(signed_payload.error()).rfind("TPM / crypto provider error: open Platform", 0), 0u);
  remove_salt();
  // With the salt gone, signing stops at the salt step and reports reenrollment without reaching
  // the unreachable provider.
  EXPECT_EQ(kind_of(anchor->sign_payload(kPayload)), StoreErrorKind::PolicyReenrollmentRequired);
  // Creating where the provider cannot be opened is refused and touches nothing.
  auto created = anchor->create(pin(kPin));
  ASSERT_FALSE(created.ok());
  // An unavailable anchor counts as possibly existing, so create refuses it with the quarantine
  // wording wrapped around the provider error.
  EXPECT_EQ(format_store_error(created.error())
                .rfind("key policy metadata is quarantined: refusing to replace an existing or unavailable Windows "
                       "policy anchor: TPM / crypto provider error: open Platform",
                       0),
            0u)
      << format_store_error(created.error());
  // The salt removed above is still absent, proving the refused create wrote nothing.
  EXPECT_FALSE(fs::exists(entry(policy_pin_salt_target())));
}

TEST_F(PolicyAnchorTest, StateTableWithKey) {
  create_anchor();  // present, salted, unlocked
  EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked));
  EXPECT_FALSE(*anchor->lacks_policy_pin());
  auto signature = anchor->sign_payload(kPayload);
  ASSERT_TRUE(signature.ok()) << format_store_error(signature.error());
  auto public_key = anchor->public_key();
  ASSERT_TRUE(public_key.ok());
  // Verifying against the exported public key proves sign_payload used the anchor key.
  EXPECT_TRUE(verify_ecdsa_signature(*public_key, kPayload, *signature));

  // The valid salt is kept so each pass can restore it after planting damaged ones.
  const auto salt = **vault->read(policy_pin_salt_target());
  // The same salt checks run first unlocked and then locked; lock is never undone, so the second
  // pass stays locked throughout.
  for (bool unlocked : {true, false}) {
    if (!unlocked) anchor->lock();
    const auto state = unlocked ? PolicyAuthenticationKind::Unlocked : PolicyAuthenticationKind::Locked;

    write_salt(salt);
    EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(state));
    EXPECT_FALSE(*anchor->lacks_policy_pin());
    // Only in the locked pass, since signing while unlocked was already checked above.
    if (!unlocked) EXPECT_EQ(kind_of(anchor->sign_payload(kPayload)), StoreErrorKind::PolicyAuthenticationRequired);

    remove_salt();
    // A missing salt outranks both unlocked and locked: either way the state is
    // ReenrollmentRequired.
    EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::ReenrollmentRequired));
    EXPECT_TRUE(*anchor->lacks_policy_pin());
    EXPECT_EQ(kind_of(anchor->sign_payload(kPayload)), StoreErrorKind::PolicyReenrollmentRequired);

    // A salt of another size is damaged: no PIN can unlock the key again.
    for (const auto& bad : {kSalt15, std::vector<std::uint8_t>(17, 1)}) {
      write_salt(bad);
      // The text names the entry path and the actual size, e.g. a 17-byte blob gives "holds 17
      // bytes instead of 16".
      const std::string damage = "policy PIN salt " + entry(policy_pin_salt_target()).string() + " is damaged: holds " +
                                 std::to_string(bad.size()) + " bytes instead of 16";
      EXPECT_EQ(anchor->key_status(), AnchorStatus::damaged(damage));
      // A damaged salt reads as Locked even in the unlocked pass, while key_status reports the
      // damage.
      EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));
      EXPECT_EQ(anchor->lacks_policy_pin().error(), StoreError::policy_invalid(damage));
      EXPECT_EQ(anchor->sign_payload(kPayload).error(), StoreError::policy_invalid(damage));
    }
    // Restores the valid salt so the next pass starts from a usable anchor.
    write_salt(salt);
  }
  // A damaged salt also fails unlock with its text.
  write_salt(kSalt15);
  // The anchor is locked here after the second pass; unlock rejects the salt size before any PIN
  // is tried.
  auto unlocked = anchor->unlock(pin(kPin));
  ASSERT_FALSE(unlocked.ok());
  EXPECT_EQ(unlocked.error(), StoreError::policy_invalid("policy PIN salt " + entry(policy_pin_salt_target()).string() +
                                                         " is damaged: holds 15 bytes instead of 16"));
}

TEST_F(PolicyAnchorTest, CreateUnlockLock) {
  // Without a PIN, or with one that breaks the rule, nothing is created.
  EXPECT_EQ(anchor->create(std::nullopt).error(), StoreError::policy_authentication_required());
  // Seven characters is one below the minimum length.
  EXPECT_EQ(anchor->create(pin("1234567")).error(), StoreError::other("policy PIN must be at least 8 characters"));
  // 129 ASCII bytes is one above the 128-byte limit, which counts UTF-8 bytes, not characters.
  EXPECT_EQ(anchor->create(pin(std::string(129, 'a'))).error(),
            StoreError::other("policy PIN must be at most 128 UTF-8 bytes"));
  // None of the three rejected calls left a key behind.
  EXPECT_EQ(anchor->key_status(), AnchorStatus::absent());

  create_anchor();
  const auto salt = **vault->read(policy_pin_salt_target());
  // Salt and public key are snapshotted to prove a second create changes neither.
  const auto key_blob = *anchor->public_key();

  // A second create is refused and changes nothing.
  auto again = anchor->create(pin("another pin"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            StoreError::policy_invalid("refusing to replace an existing or unavailable Windows policy anchor"));
  EXPECT_EQ(**vault->read(policy_pin_salt_target()), salt);
  EXPECT_EQ(*anchor->public_key(), key_blob);
  // The refused create also leaves the anchor unlocked.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked));

  anchor->lock();
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));
  EXPECT_EQ(kind_of(anchor->sign_payload(kPayload)), StoreErrorKind::PolicyAuthenticationRequired);

  // A wrong PIN: the TPM refuses the proof signature; the anchor stays locked.
  auto wrong = anchor->unlock(pin("wrong horse"));
  ASSERT_FALSE(wrong.ok());
  // Only the prefix is fixed; the rest of the detail carries the TPM's refusal.
  EXPECT_EQ(wrong.error().detail().rfind("wrong policy PIN; ", 0), 0u) << wrong.error().detail();
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  ASSERT_TRUE(anchor->unlock(pin(kPin)).ok());
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked));
  EXPECT_TRUE(anchor->sign_payload(kPayload).ok());

  // A PIN that breaks the rule locks first, so the anchor ends locked.
  EXPECT_EQ(anchor->unlock(pin("1234567")).error(), StoreError::other("policy PIN must be at least 8 characters"));
  // Though it was unlocked just before, the anchor ends locked after the rejected PIN.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  // A fresh anchor object (a new process) starts locked; the PIN unlocks it.
  TpmPolicyAnchor second(vault);
  // Unlocked state lives in the anchor object, not in the vault, so a new object on the same vault
  // starts locked.
  EXPECT_EQ(second.protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));
  ASSERT_TRUE(second.unlock(pin(kPin)).ok());

  // Without a salt entry, unlock needs authentication set-up.
  remove_salt();
  // Unlike sign_payload, which reports reenrollment for a missing salt, unlock reports that
  // authentication set-up is needed.
  EXPECT_EQ(second.unlock(pin(kPin)).error(), StoreError::policy_authentication_required());
}

TEST_F(PolicyAnchorTest, HighWaterMark) {
  create_anchor();
  // With no mark entry the read succeeds with an empty optional rather than failing.
  EXPECT_EQ(*anchor->read_high_water_mark(), std::nullopt);
  ASSERT_TRUE(anchor->write_high_water_mark(5).ok());
  EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(5));

  // The record: "VLWM", 1, epoch big-endian, then the anchor's signature.
  const auto record = stored_mark();
  // The 13 header bytes are 4 magic, 1 version and 8 epoch bytes; a signature must follow.
  ASSERT_GT(record.size(), 13u);
  // Epoch 5 as eight big-endian bytes is seven zeros and then 5.
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.begin() + 13),
            (std::vector<std::uint8_t>{'V', 'L', 'W', 'M', 1, 0, 0, 0, 0, 0, 0, 0, 5}));
  // The signature covers watermark_message(5), not the record header itself.
  EXPECT_TRUE(verify_ecdsa_signature(*anchor->public_key(), watermark_message(5),
                                     std::span(record).subspan(13)));

  auto lowered = anchor->write_high_water_mark(4);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error(), StoreError::policy_invalid("refusing to lower policy high-water mark"));
  // The refused lower write left the stored bytes unchanged.
  EXPECT_EQ(stored_mark(), record);
  // Only a strictly lower epoch is refused, so writing 5 over 5 succeeds.
  ASSERT_TRUE(anchor->write_high_water_mark(5).ok());  // equal: written again
  EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(5));
  ASSERT_TRUE(anchor->write_high_water_mark(6).ok());
  EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(6));

  // Malformed records are reported on read and overwritten on write.
  const auto good = stored_mark();
  // Builds a changed copy of the current good record, which holds epoch 6.
  auto with = [&](auto mutate) {
    auto copy = good;
    mutate(copy);
    return copy;
  };
  // Three malformations: the header cut to 12 bytes, a wrong first magic byte, and version 2.
  const std::vector<std::vector<std::uint8_t>> malformed = {
      std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
      with([](auto& r) { r[0] = 'X'; }),
      with([](auto& r) { r[4] = 2; }),
  };
  for (const auto& bad : malformed) {
    store_mark(bad);
    // Each unreadable record is reported as lacking a signature, with one message for all three.
    EXPECT_EQ(anchor->read_high_water_mark().error(),
              StoreError::policy_invalid("policy high-water mark is missing a live-anchor signature"));
    // Epoch 1 below the stored 6 is accepted, because a record that cannot be read sets no floor.
    ASSERT_TRUE(anchor->write_high_water_mark(1).ok());
    EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(1));
  }
  // A record whose epoch was raised by hand no longer verifies; it is ignored on write.
  ASSERT_TRUE(anchor->write_high_water_mark(6).ok());
  // Byte 12 is the low epoch byte, so the copy of the epoch-6 record now claims 9 while still
  // carrying the signature for 6.
  store_mark(with([](auto& r) { r[12] = 9; }));
  EXPECT_EQ(anchor->read_high_water_mark().error(),
            StoreError::policy_invalid("policy high-water mark signature verification failed"));
  // Epoch 2 is accepted under the forged 9: a record that fails verification sets no floor.
  ASSERT_TRUE(anchor->write_high_water_mark(2).ok());
  EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(2));

  // Writing needs the PIN: locked, it fails and leaves the mark.
  anchor->lock();
  // A locked write fails before anything is stored, so the read still returns 2.
  EXPECT_EQ(anchor->write_high_water_mark(3).error(), StoreError::policy_authentication_required());
  EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(2));
}

TEST_F(PolicyAnchorTest, MarkOfAnotherAnchorKey) {
  create_anchor();
  // Epoch 9 is signed by the first key; its record is compared after the new anchor rewrites it.
  ASSERT_TRUE(anchor->write_high_water_mark(9).ok());
  const auto old_record = stored_mark();

  // A new TPM: the anchor key is gone, the vault entries stay.
  restart_tpm_fresh();
  // Removes the TPM layer's key files so nothing of the old key remains on disk.
  fs::remove_all(home().data_home() / "io.vorlind.agent" / "tpm-keys");
  // With the key gone, reading the mark is NotFound rather than a verification failure.
  EXPECT_EQ(anchor->read_high_water_mark().error(), StoreError::not_found());

  remove_salt();
  TpmPolicyAnchor fresh(vault);
  ASSERT_TRUE(fresh.create(pin(kPin)).ok());
  // The new key cannot verify the record the old key signed.
  EXPECT_EQ(fresh.read_high_water_mark().error(),
            StoreError::policy_invalid("policy high-water mark signature verification failed"));
  // The earlier anchor's record is ignored: a lower epoch may be written over it.
  ASSERT_TRUE(fresh.write_high_water_mark(0).ok());
  EXPECT_EQ(*fresh.read_high_water_mark(), std::optional<std::uint64_t>(0));
  // The stored record was rewritten, now signed by the new key.
  EXPECT_NE(stored_mark(), old_record);
}

TEST_F(PolicyAnchorTest, KeyFileOfAClearedTpmCountsAsAbsentAndSetUpReplacesIt) {
  create_anchor();
  const auto old_key = *anchor->public_key();
  // The TPM is cleared; the key file and the vault entries stay.
  restart_tpm_fresh();
  anchor->lock();
  // The key file still exists, but the cleared TPM cannot load it, so the anchor reads as absent.
  EXPECT_EQ(anchor->key_status(), AnchorStatus::absent());
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired));
  EXPECT_TRUE(*anchor->lacks_policy_pin());

  // Create succeeds here although the old salt entry remains, because the anchor it would replace
  // is absent.
  ASSERT_TRUE(anchor->create(pin(kPin)).ok());
  EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
  const auto new_key = *anchor->public_key();
  EXPECT_NE(new_key, old_key);
  anchor->lock();
  // A lock and unlock cycle shows the new key accepts the PIN, not just the state right after
  // create.
  ASSERT_TRUE(anchor->unlock(pin(kPin)).ok());
  auto signature = anchor->sign_payload(kPayload);
  ASSERT_TRUE(signature.ok()) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(new_key, kPayload, *signature));
  // Now a live anchor: it is never replaced.
  EXPECT_EQ(anchor->create(pin(kPin)).error(),
            StoreError::policy_invalid("refusing to replace an existing or unavailable Windows policy anchor"));
}

// The real TPM layer, with public-key exports made to fail on demand (a
// passing TPM failure the real device cannot produce).
class FlakyExportLayer final : public platform::KeyStorageLayer {
 public:
  // Set around a single call; while set, only export_key fails and every other operation still
  // reaches the real layer.
  bool fail_exports = false;

  platform::TpmResult<platform::TpmProviderHandle> open_provider() override { return real_.open_provider(); }
  platform::TpmResult<std::vector<std::string>> enumerate_keys(platform::TpmProviderObject& provider) override {
    return real_.enumerate_keys(provider);
  }
  platform::TpmResult<platform::TpmKeyHandle> open_key(platform::TpmProviderObject& provider, std::string_view name,
                                                       std::uint32_t flags) override {
    return real_.open_key(provider, name, flags);
  }
  platform::TpmResult<platform::TpmKeyHandle> create_persisted_key(platform::TpmProviderObject& provider,
                                                                   std::string_view name) override {
    return real_.create_persisted_key(provider, name);
  }
  platform::TpmResult<void> set_usage_auth(platform::TpmKeyObject& key, std::span<const std::uint8_t> auth) override {
    return real_.set_usage_auth(key, auth);
  }
  platform::TpmResult<void> finalize_key(platform::TpmKeyObject& key) override { return real_.finalize_key(key); }
  platform::TpmResult<std::size_t> export_key(platform::TpmKeyObject& key, platform::PublicBlobType type,
                                              std::span<std::uint8_t> out) override {
    if (fail_exports) {
      // The test below expects this text and code to appear in the anchor's error detail as
      // "device busy (0x80090030)".
      return unexpected(platform::TpmStatus::failure(0x80090030, "device busy"));
    }
    return real_.export_key(key, type, out);
  }
  platform::TpmResult<std::size_t> sign_hash(platform::TpmKeyObject& key, const platform::Pkcs1PaddingInfo* padding,
                                             std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                             std::uint32_t flags) override {
    return real_.sign_hash(key, padding, hash, out, flags);
  }
  platform::TpmResult<void> delete_key(platform::TpmKeyObject& key) override { return real_.delete_key(key); }
  platform::TpmResult<void> random_bytes(std::span<std::uint8_t> out) override { return real_.random_bytes(out); }
  platform::TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) override {
    return real_.fallback_random_bytes(out);
  }

 private:
  // Refers to the process-wide system layer; the wrapper holds no TPM state of its own.
  platform::KeyStorageLayer& real_ = platform::system_key_storage();
};

TEST_F(PolicyAnchorTest, MarkIsNotLoweredWhenTheStoredRecordCannotBeChecked) {
  FlakyExportLayer layer;
  // Every TPM call this anchor makes goes through layer, so toggling fail_exports affects only it.
  TpmPolicyAnchor flaky(vault, layer);
  ASSERT_TRUE(flaky.create(pin(kPin)).ok());
  ASSERT_TRUE(flaky.write_high_water_mark(9).ok());
  const auto record = stored_mark();

  // The stored mark cannot be verified for a moment; the signature would
  // succeed, but a lower epoch must not replace a mark that was not checked.
  layer.fail_exports = true;
  // Checking the stored record needs the exported public key; the export fails, so the write fails
  // with a Crypto error instead of treating the record as unverifiable and writing over it.
  auto lowered = flaky.write_high_water_mark(3);
  // Cleared right away so the read below can verify the record again.
  layer.fail_exports = false;
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().kind(), StoreErrorKind::Crypto);
  EXPECT_NE(lowered.error().detail().find("device busy (0x80090030)"), std::string::npos) << lowered.error().detail();
  // The stored record is byte for byte the epoch-9 record, and reading it back still gives 9.
  EXPECT_EQ(stored_mark(), record);
  EXPECT_EQ(*flaky.read_high_water_mark(), std::optional<std::uint64_t>(9));
}

// Damaged content in the anchor's files (no retry helps) is kept apart from
// I/O failures that may pass, and names the file: a damaged key file or salt
// makes the anchor damaged (it can never sign again), a damaged mark holds
// no mark and is written anew (the damaged one kept aside).
TEST_F(PolicyAnchorTest, DamagedFilesAreNamedAndKeptApartFromFailuresThatMayPass) {
  create_anchor();
  ASSERT_TRUE(anchor->write_high_water_mark(1).ok());
  // The TPM layer's file for this anchor key under the test's data home.
  const fs::path key_file = home().data_home() / "io.vorlind.agent" / "tpm-keys" / "vorlind-policy-v3";
  const fs::path salt_entry = entry(policy_pin_salt_target());
  const fs::path mark_entry = entry(policy_epoch_target());
  // The original bytes of each file, used to undo each damage and as the source for the cut and
  // linked copies.
  const std::map<fs::path, std::string> whole = {
      {key_file, read_file(key_file)}, {salt_entry, read_file(salt_entry)}, {mark_entry, read_file(mark_entry)}};

  struct Damage {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string what;  // the vault's words; the key file's differ only for content
  };
  // Two content damages, emptied and cut to its first 7 bytes, and two of file kind, a folder or a
  // symbolic link in the file's place.
  const std::vector<Damage> damages = {
      {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); }, "malformed"},
      {"cut", [&](const fs::path& p) { std::ofstream(p, std::ios::trunc) << whole.at(p).substr(0, 7); }, "malformed"},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "a folder"},
      {"a symbolic link",
       [&](const fs::path& p) {
         // The link target holds intact bytes, so the anchor must reject the link itself rather
         // than its content.
         const fs::path elsewhere = p.string() + ".elsewhere";
         std::ofstream(elsewhere) << whole.at(p);
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       },
       "a symbolic link"},
  };
  // remove_all also clears the folder case before the original bytes are written back as a regular
  // file.
  auto put_back = [&](const fs::path& p) {
    fs::remove_all(p);
    std::ofstream(p, std::ios::binary) << whole.at(p);
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Content damage gets wording specific to each file; folder and link wording is the same for
    // all three.
    const bool content = damage.what == "malformed";

    damage.apply(key_file);
    // E.g. for "cut" this reads "policy key file <path> is damaged: malformed TPM key file".
    const std::string key_damage = "policy key file " + key_file.string() + " is damaged: " +
                                   (content ? "malformed TPM key file" : damage.what);
    EXPECT_EQ(anchor->key_status(), AnchorStatus::damaged(key_damage));
    // A damaged key file reads as Locked, like a damaged salt.
    EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));
    EXPECT_EQ(anchor->lacks_policy_pin().error(), StoreError::policy_invalid(key_damage));
    put_back(key_file);

    damage.apply(salt_entry);
    const std::string salt_damage = "policy PIN salt " + salt_entry.string() + " is damaged: " +
                                    (content ? "malformed credential entry" : damage.what);
    EXPECT_EQ(anchor->key_status(), AnchorStatus::damaged(salt_damage));
    EXPECT_EQ(anchor->lacks_policy_pin().error(), StoreError::policy_invalid(salt_damage));
    // unlock fails with the same damage text, so the salt is checked before the PIN.
    EXPECT_EQ(anchor->unlock(pin(kPin)).error(), StoreError::policy_invalid(salt_damage));
    put_back(salt_entry);

    damage.apply(mark_entry);
    const std::string mark_damage = "policy high-water mark " + mark_entry.string() + " is damaged: " +
                                    (content ? "malformed credential entry" : damage.what);
    EXPECT_EQ(anchor->read_high_water_mark().error(), StoreError::policy_invalid(mark_damage));
    // A damaged mark leaves the key status untouched.
    EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
    ASSERT_TRUE(anchor->unlock(pin(kPin)).ok());
    // Damaged bytes are captured only for content damage; a folder cannot be read as a file.
    const std::string damaged_mark = content ? read_file(mark_entry) : std::string();
    // Writing over the damaged mark succeeds, moves the damaged entry aside and stores a fresh
    // record.
    ASSERT_TRUE(anchor->write_high_water_mark(1).ok());
    EXPECT_EQ(*anchor->read_high_water_mark(), std::optional<std::uint64_t>(1));
    // The name ends in .0 each round because the previous round's aside copy is removed below.
    const fs::path aside = mark_entry.string() + ".quarantine.0.original";
    // symlink_status looks at the entry itself, so an aside symbolic link counts even where
    // following it would not.
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << "the damaged mark is kept";
    if (content) {
      EXPECT_EQ(read_file(aside), damaged_mark);
    }
    fs::remove_all(aside);
    // The link target from the symbolic link case; for the other cases nothing exists and nothing
    // is removed.
    fs::remove_all(mark_entry.string() + ".elsewhere");
  }

  // The vault folder unreadable as a folder: an I/O error that may pass,
  // labelled and naming the file, as before.
  const fs::path folder = vault->folder();
  // A regular file now stands where the vault folder was, so every entry path under it fails with
  // ENOTDIR.
  fs::rename(folder, folder.string() + ".moved");
  std::ofstream(folder) << "not a folder";
  const std::string salt_text = "io error: read policy PIN salt from Windows Credential Manager: " +
                                salt_entry.string() + ": Not a directory (os error 20)";
  // The key file lives outside the vault folder, so the key still reads as present.
  EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
  // An I/O failure makes protection Unavailable, not Damaged, and carries the labelled text.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::unavailable(salt_text));
  EXPECT_EQ(format_store_error(anchor->lacks_policy_pin().error()), salt_text);
  // The mark read carries its own label and path, just as the salt read does.
  EXPECT_EQ(format_store_error(anchor->read_high_water_mark().error()),
            "io error: read policy epoch from Windows Credential Manager: " + mark_entry.string() +
                ": Not a directory (os error 20)");
}

// Retiring keeps every file of the anchor aside; the anchor is absent after
// and a new one can be made.
TEST_F(PolicyAnchorTest, RetireSetsTheAnchorAside) {
  create_anchor();
  ASSERT_TRUE(anchor->write_high_water_mark(4).ok());
  const fs::path key_file = home().data_home() / "io.vorlind.agent" / "tpm-keys" / "vorlind-policy-v3";
  // The three files the anchor owns: the TPM key file, the salt entry and the mark entry.
  const std::vector<fs::path> files = {key_file, entry(policy_pin_salt_target()), entry(policy_epoch_target())};
  std::vector<std::string> contents;
  for (const fs::path& file : files) contents.push_back(read_file(file));
  const auto old_key = *anchor->public_key();

  ASSERT_TRUE(anchor->retire().ok());
  // After retiring, the anchor reads as absent and needs set-up.
  EXPECT_EQ(anchor->key_status(), AnchorStatus::absent());
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(fs::exists(files[i])) << files[i];
    // Each file was moved aside intact under the .quarantine.0.original suffix.
    EXPECT_EQ(read_file(files[i].string() + ".quarantine.0.original"), contents[i]) << files[i];
  }
  EXPECT_TRUE(anchor->retire().ok()) << "nothing left to set aside";

  create_anchor();
  // The new anchor has a new key, not the retired one.
  EXPECT_NE(*anchor->public_key(), old_key);
  // The old mark was set aside, so the new anchor starts without one.
  EXPECT_EQ(*anchor->read_high_water_mark(), std::nullopt);
}

TEST_F(PolicyAnchorTest, FailedSaltWriteLeavesAKeyWithoutSaltThatMayBeRemoved) {
  // The vault folder is a file: the salt cannot be written.
  fs::create_directories(vault->folder().parent_path());
  { std::ofstream(vault->folder()) << "x"; }
  // Create makes the TPM key first and then fails writing the salt, leaving the key behind.
  auto created = anchor->create(pin(kPin));
  ASSERT_FALSE(created.ok());
  // The full text is fixed: the io label, the action, the folder path and the OS error.
  EXPECT_EQ(format_store_error(created.error()),
            "io error: write policy PIN salt to Windows Credential Manager: " + vault->folder().string() +
                ": Not a directory (os error 20)");
  // Removing the blocking file makes the vault usable again; the salt entry is still absent.
  fs::remove(vault->folder());
  EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
  // A key without a salt needs reenrollment.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::ReenrollmentRequired));

  // That key can never sign: it may be removed, and set-up starts again.
  ASSERT_TRUE(anchor->remove_unsalted_key().ok());
  EXPECT_EQ(anchor->key_status(), AnchorStatus::absent());
  // A second removal with no key left still succeeds.
  EXPECT_TRUE(anchor->remove_unsalted_key().ok());  // nothing left to remove
  create_anchor();
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked));

  // A key with its salt is never removed, whether unlocked or locked.
  for (bool locked : {false, true}) {
    if (locked) anchor->lock();
    auto refused = anchor->remove_unsalted_key();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(format_store_error(refused.error()),
              "key policy metadata is quarantined: refusing to remove a policy anchor that has a policy PIN");
    EXPECT_EQ(anchor->key_status(), AnchorStatus::present());
  }
}

TEST_F(PolicyAnchorTest, NoPinOrDigestInAnyFile) {
  const std::string secret = "unique policy secret 4711";
  // A distinctive secret, so a substring match cannot happen by chance.
  ASSERT_TRUE(anchor->create(pin(secret)).ok());
  ASSERT_TRUE(anchor->write_high_water_mark(3).ok());
  // Signing and then locking means every file the anchor writes during use exists before the scan.
  ASSERT_TRUE(anchor->sign_payload(kPayload).ok());
  anchor->lock();

  const auto salt = **vault->read(policy_pin_salt_target());
  // The derived digest is recomputed from the stored salt so its bytes can be searched for as
  // well.
  const SecretBuffer digest = derive_policy_pin(pin(secret), salt);
  const std::string digest_text(digest.view());
  std::size_t files = 0;
  // Walks the whole test home, covering both the vault entries and the TPM layer's key files.
  for (const auto& item : fs::recursive_directory_iterator(home().root())) {
    if (!item.is_regular_file()) continue;
    ++files;
    const std::string content = read_file(item.path());
    EXPECT_EQ(content.find(secret), std::string::npos) << item.path();
    EXPECT_EQ(content.find(digest_text), std::string::npos) << item.path();
  }
  EXPECT_GE(files, 3u);  // salt, mark, and the TPM layer's key file
}

TEST(PolicyAnchorValues, ConstantsAndMessages) {
  EXPECT_EQ(policy_pin_salt_target(), "io.vorlind.agent/policy-pin-salt-v1");
  EXPECT_EQ(policy_epoch_target(), "io.vorlind.agent/policy-epoch-v3");
  // A distinct value in each byte makes the byte order visible in the message's last eight bytes.
  const auto message = watermark_message(0x0102030405060708ull);
  // 36 bytes are a 28-byte prefix whose last byte is zero, followed by the 8 epoch bytes.
  ASSERT_EQ(message.size(), 36u);
  EXPECT_EQ(message[27], 0);
  // The epoch is stored big-endian: bytes 1 through 8 in order.
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + 28, message.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The unlock test message is 28 bytes ending in a zero byte, the same shape as the watermark
  // prefix.
  ASSERT_EQ(unlock_test_message().size(), 28u);
  EXPECT_EQ(unlock_test_message()[27], 0);
  const std::vector<std::uint8_t> salt(16, 1);
  // A one-character PIN still derives 32 bytes, so the output size does not depend on the PIN
  // length.
  EXPECT_EQ(derive_policy_pin(pin("a"), salt).size(), 32u);
  EXPECT_NE(derive_policy_pin(pin("a"), salt), derive_policy_pin(pin("b"), salt));
}

}  // namespace
}  // namespace vorlind
