// Sealing "keys.json" and writing its marker, against swtpm and a real vault.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>

#include "policy_store_fixture.h"
#include "util/base64.h"

namespace vorlind::policy_test {
namespace {

using SealingTest = PolicyStoreTest;

// Independent of the code under test: SHA-256 through OpenSSL, base64 by table.
std::string independent_digest(const std::vector<std::uint8_t>& blob) {
  // SHA-256 always yields 32 bytes, so the fixed buffer fits; the encoding below turns them into
  // 43 base64 characters with no '=' padding.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Ten rounds take bytes 0 to 29 three at a time; each 24-bit group v gives four 6-bit indices,
  // high bits first (shifts 18, 12, 6, 0).
  for (int i = 0; i < 30; i += 3) {
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // Bytes 30 and 31 give 16 bits, shifted up with eight zero bits below. Only three 6-bit indices
  // carry data, so 40 + 3 = 43 characters and no '=' is added.
  const unsigned v = (digest[30] << 16) | (digest[31] << 8);
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  return out;
}

// Two seals of the same keys each raise the store epoch by one, while the mark read from the
// anchor trails the file epoch by one: 0 after the first seal, 1 after the second.
TEST_F(SealingTest, FirstAndSecondSealAdvanceEpochAndMark) {
  create_anchor();
  auto store = new_store();
  // Keys are passed newest first so that the sorted order asserted below is the file's doing.
  const std::vector<KeyMeta> keys = {make_key(2), make_key(1)};

  seal(*store, keys);
  EXPECT_EQ(store->epoch(), 1u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(0));
  SealedMetadata first = read_sealed();
  EXPECT_EQ(first.epoch, 1u);
  // The file lists the keys oldest first whatever order they came in.
  ASSERT_EQ(first.keys.size(), 2u);
  EXPECT_EQ(first.keys[0], make_key(1));
  EXPECT_EQ(first.keys[1], make_key(2));
  // The file must verify against the same anchor that signed it.
  EXPECT_TRUE(verify_sealed_metadata(*anchor, first).ok());
  // A seal leaves the policy locked.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  seal(*store, keys);
  EXPECT_EQ(store->epoch(), 2u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(read_sealed().epoch, 2u);
  // Sealing writes the file and the mark but does not install the policy, so the store status is
  // left as it was.
  EXPECT_EQ(store->policy_status(), PolicyStatus::quarantined(std::string(kPolicyNotLoaded)));  // untouched
}

// Pins the exact bytes of both files: two-space indentation, fields in a fixed order, the quoted
// name escaped, hosts left in their given order, and the pending migration written as "pending".
TEST_F(SealingTest, SealedFileAndMarkerBytes) {
  create_anchor();
  auto store = new_store();
  KeyMeta key = make_key(1);
  key.name = "work \"laptop\"";
  // Hosts are given out of order; the expected text keeps them that way, unlike the key list.
  key.hosts = {"b.example", "a.example"};
  key.destination_mode = DestinationMode::Strict;
  key.pinned_host_keys = {"SHA256:x"};
  seal(*store, {key}, PolicyMigration::Pending);
  ASSERT_TRUE(write_enrollment_marker(*store).ok());

  // The fingerprint is computed by the independent helper from the real anchor's public key, so a
  // match cross-checks the store's own hashing and encoding.
  const std::string digest = independent_digest(*real_anchor->public_key());
  const std::string text = read_file(metadata_path);
  // The signature is random (ECDSA); it is checked by verification below.
  const std::string signature = read_sealed().signature;
  // Apart from digest and signature, every value comes from make_key(1) and the three fields
  // changed above.
  const std::string expected =
      "{\n"
      "  \"format\": 3,\n"
      "  \"sign_format\": 1,\n"
      "  \"backend\": \"windows-tpm\",\n"
      "  \"anchor_sha256\": \"" + digest + "\",\n"
      "  \"migration\": \"pending\",\n"
      "  \"epoch\": 1,\n"
      "  \"keys\": [\n"
      "    {\n"
      "      \"id\": \"vorlind-00000000000000000000000000000001\",\n"
      "      \"name\": \"work \\\"laptop\\\"\",\n"
      "      \"algorithm\": \"ecdsa-sha2-nistp256\",\n"
      "      \"public_blob\": \"AAAAAQE=\",\n"
      "      \"created_at\": \"2023-11-14T22:13:21Z\",\n"
      "      \"require_hello\": true,\n"
      "      \"require_pin\": true,\n"
      "      \"pin_kdf\": {\n"
      "        \"version\": 1,\n"
      "        \"salt\": \"AQEBAQEBAQEBAQEBAQEBAQ==\"\n"
      "      },\n"
      "      \"hosts\": [\n"
      "        \"b.example\",\n"
      "        \"a.example\"\n"
      "      ],\n"
      "      \"destination_mode\": \"strict\",\n"
      "      \"pinned_host_keys\": [\n"
      "        \"SHA256:x\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"signature\": \"" + signature + "\"\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(verify_sealed_metadata(*anchor, read_sealed()).ok());

  EXPECT_EQ(marker_path, data_dir / "keys.json.enrolled");
  // The marker holds only the fingerprint, the backend and a format, with its fields in
  // alphabetical order and no epoch.
  EXPECT_EQ(read_file(marker_path), "{\n  \"anchor_sha256\": \"" + digest +
                                    "\",\n  \"backend\": \"windows-tpm\",\n  \"format\": 1\n}");
  // Nothing else is left in the folder (no temporary files).
  std::vector<std::string> names;
  // Exactly these two names must remain, so neither atomic write may leave a temporary file
  // behind.
  for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keys.json", "keys.json.enrolled"}));
}

// Four failures, each before the file is replaced. Afterwards the data folder and vault must still
// match the snapshot, the store epoch must still be 1, and the policy must be locked again.
TEST_F(SealingTest, FailuresBeforeTheWriteChangeNothing) {
  create_anchor();
  auto store = new_store();
  seal(*store, {make_key(1)});
  const Snapshot before = snapshot();

  // Locked policy: signing fails in the anchor.
  auto locked = seal_and_save(*store, {make_key(2)}, PolicyMigration::Confirmed);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), StoreError::policy_authentication_required());

  // Exhausted epoch.
  unlock();
  // At the largest uint64 the next epoch would overflow, so sealing stops as quarantined, and the
  // policy is relocked even though it was unlocked.
  store->set_epoch(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = seal_and_save(*store, {make_key(2)}, PolicyMigration::Confirmed);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(format_store_error(exhausted.error()), "key policy metadata is quarantined: policy epoch exhausted");
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  // The anchor's public key fails.
  store->set_epoch(1);
  unlock();
  anchor->public_key_error = StoreError::crypto("open CNG key: gone (0x00000001)");
  auto no_key = seal_and_save(*store, {make_key(2)}, PolicyMigration::Confirmed);
  // Reset at once so later cases use the real public key again.
  anchor->public_key_error.reset();
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error(), StoreError::crypto("open CNG key: gone (0x00000001)"));
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  // The file cannot be replaced (its temporary name is taken by a folder).
  unlock();
  // The temporary name is keys.<pid>.tmp. A folder with a child cannot be removed there, so the
  // write fails with an Io error before keys.json is touched.
  fs::create_directories(data_dir / ("keys." + std::to_string(::getpid()) + ".tmp") / "x");
  auto unwritable = seal_and_save(*store, {make_key(2)}, PolicyMigration::Confirmed);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind(), StoreErrorKind::Io);
  fs::remove_all(data_dir / ("keys." + std::to_string(::getpid()) + ".tmp"));

  // An equal snapshot means neither keys.json nor the vault's mark entry changed.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(store->epoch(), 1u);
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));
}

// A failing mark write comes after the new file is in place. The file is at epoch 2 while the
// store stays at 1 with mark 0, and the status turns unavailable with the vault error prefixed.
TEST_F(SealingTest, FailedMarkWriteLeavesNewFileAndUnavailableStatus) {
  create_anchor();
  auto store = new_store();
  seal(*store, {make_key(1)});
  store->install_policy(PolicyStatus::verified(), {make_key(1)});

  // The real anchor stores its mark in the vault under this target, so its mark write gets the
  // switchable vault's EIO failure.
  vault->fail_writes_to = policy_epoch_target();
  unlock();
  auto sealed = seal_and_save(*store, {make_key(1), make_key(2)}, PolicyMigration::Confirmed);
  vault->fail_writes_to.reset();
  ASSERT_FALSE(sealed.ok());
  const std::string error_text =
      "TPM / crypto provider error: write policy epoch to Windows Credential Manager: Input/output error (0x00000005)";
  EXPECT_EQ(format_store_error(sealed.error()), error_text);
  EXPECT_EQ(read_sealed().epoch, 2u);  // the new file is in place
  EXPECT_EQ(store->epoch(), 1u);       // the store stays at the retired epoch
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(store->policy_status(), PolicyStatus::unavailable("policy epoch retirement failed: " + error_text));
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Locked));

  // With the key-map lock held by the caller, the status goes through it.
  store->install_policy(PolicyStatus::verified(), {make_key(1)});
  vault->fail_writes_to = policy_epoch_target();
  unlock();
  {
    // held keeps the key-map lock for this scope. Passing &held makes seal_and_save set the status
    // through it, and the status is then read through held itself.
    auto held = store->lock_keys();
    EXPECT_FALSE(seal_and_save(*store, held.sorted_all(), PolicyMigration::Confirmed, &held).ok());
    EXPECT_EQ(held.status().kind, PolicyStatusKind::Unavailable);
  }
  vault->fail_writes_to.reset();
}

}  // namespace
}  // namespace vorlind::policy_test
