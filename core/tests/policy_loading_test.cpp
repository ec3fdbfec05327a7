// Policy loading: one test per outcome of a load, against swtpm, a
// real vault and a real data folder. Each starts from a store that already
// holds something (one key, epoch 42), so "unchanged" and "no keys" show.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "policy_store_fixture.h"
#include "store/quarantine_backup.h"
#include "store/atomic_write.h"
#include "util/utf8.h"

namespace vorlind::policy_test {
namespace {

constexpr std::uint64_t kPreviousEpoch = 42;
const PolicyStatus kPreviousStatus = PolicyStatus::quarantined(std::string(kPolicyNotLoaded));

class LoadingTest : public PolicyStoreTest {
 protected:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    fresh_store();
  }

  // A store that already holds something (one key, epoch 42), not loaded.
  void fresh_store() {
    store = new_store();
    store->lock_keys().map().insert_or_assign(make_key(99).id, make_key(99));
    store->set_epoch(kPreviousEpoch);
  }

  // Loads and checks the verdict; `written` false means no file or vault
  // entry changed.
  // Only the writes made by loading count.
  void forget_setup_writes() { anchor->mark_writes.clear(); }

  void expect_load(const PolicyStatus& status, const std::vector<KeyMeta>& keys, std::uint64_t epoch,
                   bool written = false) {
    const Snapshot before = snapshot();
    auto loaded = load_policy(*store);
    ASSERT_TRUE(loaded.ok()) << format_store_error(loaded.error());
    EXPECT_EQ(store->policy_status(), status);
    EXPECT_EQ(all_keys(*store), keys);
    EXPECT_EQ(store->epoch(), epoch);
    if (!written) EXPECT_EQ(snapshot(), before);
  }

  // Loading fails with `error` and changes nothing in the store or on disk.
  void expect_error(const StoreError& error) {
    const Snapshot before = snapshot();
    auto loaded = load_policy(*store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), error) << format_store_error(loaded.error());
    expect_untouched();
    EXPECT_EQ(snapshot(), before);
  }

  void expect_untouched() {
    EXPECT_EQ(store->policy_status(), kPreviousStatus);
    EXPECT_EQ(all_keys(*store), std::vector<KeyMeta>{make_key(99)});
    EXPECT_EQ(store->epoch(), kPreviousEpoch);
  }

  void expect_quarantine(const std::string& reason, const std::vector<KeyMeta>& keys = {}) {
    expect_load(PolicyStatus::quarantined(reason), keys, kPreviousEpoch);
  }

  // The detail, checked for its start; every detail is valid UTF-8 (it is
  // shown and written into the quarantine backup).
  std::string expect_quarantine_prefix(const std::string& prefix, const std::vector<KeyMeta>& keys = {}) {
    const Snapshot before = snapshot();
    EXPECT_TRUE(load_policy(*store).ok());
    EXPECT_EQ(snapshot(), before);
    const PolicyStatus status = store->policy_status();
    EXPECT_EQ(status.kind, PolicyStatusKind::Quarantined);
    EXPECT_EQ(status.detail.rfind(prefix, 0), 0u) << status.detail;
    EXPECT_TRUE(is_valid_utf8(status.detail)) << status.detail;
    EXPECT_EQ(all_keys(*store), keys);
    EXPECT_EQ(store->epoch(), kPreviousEpoch);
    return status.detail;
  }

  void edit_metadata(std::string_view from, std::string_view to) {
    std::string text = read_file(metadata_path);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    put(metadata_path, text);
  }

  std::unique_ptr<TpmKeyStore> store;
  const std::vector<KeyMeta> keys = {make_key(1), make_key(2)};
  const std::string legacy_list =
      " \n\t[{\"id\":\"k1\",\"name\":\"first\",\"algorithm\":\"ssh-rsa\",\"public_blob\":\"YWI=\","
      "\"created_at\":\"2020-01-01T00:00:00Z\",\"require_hello\":true},"
      "{\"id\":\"k1\",\"name\":\"second\",\"algorithm\":\"ssh-rsa\",\"public_blob\":\"YWI=\","
      "\"created_at\":\"2020-01-02T00:00:00Z\",\"require_hello\":false}]";

  std::vector<KeyMeta> legacy_keys() { return *parse_legacy_metadata(legacy_list); }
};

// ---- anchor unavailable or absent ---------------------------------------

TEST_F(LoadingTest, UnavailableAnchorMakesThePolicyUnavailable) {
  enroll(keys);
  testing::ScopedEnv cut;
  cut.set("VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1");
  const std::string text = real_anchor->key_status().message;
  ASSERT_FALSE(text.empty());
  expect_load(PolicyStatus::unavailable("policy anchor is unavailable: " + text), {}, kPreviousEpoch);

  // With both files gone the anchor is asked to repair; this one cannot.
  fs::remove(metadata_path);
  fs::remove(marker_path);
  anchor->lacks_calls = 0;
  expect_load(PolicyStatus::unavailable("policy anchor is unavailable: " + text), {}, kPreviousEpoch);
}

TEST_F(LoadingTest, MarkerWithoutAnchorIsQuarantined) {
  put(marker_path, "anything");
  expect_quarantine("policy anchor is absent although enrollment or metadata already exists");
}

TEST_F(LoadingTest, FirstStartPendsMigrationAndWritesNothing) {
  expect_load(PolicyStatus::migration_required(), {}, 0);
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_FALSE(fs::exists(file_vault->folder()));
  EXPECT_EQ(real_anchor->key_status(), AnchorStatus::absent());
}

// Invalid UTF-8 is malformed content like any other stray byte: the policy
// is quarantined (and can be discarded), never a failure to open the store.
TEST_F(LoadingTest, NonUtf8MetadataWithoutAnchorIsQuarantined) {
  put(metadata_path, "[\xff]");
  expect_quarantine_prefix("corrupt legacy metadata: ");
  put(metadata_path, "{\"backend\": \"back\xff\"}");
  expect_quarantine("policy anchor is absent although sealed or suspect metadata exists");
}

TEST_F(LoadingTest, LegacyListWithoutAnchorPendsMigration) {
  put(metadata_path, legacy_list);
  // Two records with one id: the later one stays.
  expect_load(PolicyStatus::migration_required(), {legacy_keys()[1]}, 0);
}

TEST_F(LoadingTest, CorruptLegacyListWithoutAnchorIsQuarantined) {
  put(metadata_path, "  [{\"id\": 1}]");
  expect_quarantine_prefix("corrupt legacy metadata: invalid type: integer `1`, expected a string at line 1");
}

TEST_F(LoadingTest, OtherMetadataWithoutAnchorIsQuarantined) {
  for (std::string_view content : {"{}", ""}) {
    put(metadata_path, content);
    expect_quarantine("policy anchor is absent although sealed or suspect metadata exists");
  }
}

// ---- anchor present -------------------------------------------------------

// A damaged policy key file or PIN salt (no retry helps) quarantines with a
// reason that names the file, keeping the records that still read for the
// discard that makes the anchor anew; an I/O error that may pass still fails
// the load, naming the file.
TEST_F(LoadingTest, DamagedAnchorIsQuarantinedWithTheRecordsThatRead) {
  const fs::path key_file = home().data_home() / "io.vorlind.agent" / "tpm-keys" / "vorlind-policy-v3";
  const fs::path salt_entry = *file_vault->entry_path(policy_pin_salt_target());
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reason_start;
    bool with_metadata;
  };
  const std::vector<Case> cases = {
      {"salt of 15 bytes",
       [&] { ASSERT_TRUE(file_vault->write(policy_pin_salt_target(), "c", std::vector<std::uint8_t>(15, 1)).ok()); },
       "policy PIN salt " + salt_entry.string() + " is damaged: holds 15 bytes instead of 16", true},
      {"empty salt entry", [&] { put(salt_entry, ""); },
       "policy PIN salt " + salt_entry.string() + " is damaged: malformed credential entry", true},
      {"salt entry is a folder",
       [&] {
         fs::remove(salt_entry);
         fs::create_directory(salt_entry);
       },
       "policy PIN salt " + salt_entry.string() + " is damaged: a folder", true},
      {"key file cut", [&] { put(key_file, read_file(key_file).substr(0, 40)); },
       "policy key file " + key_file.string() + " is damaged: malformed TPM key file", true},
      {"key file is a link",
       [&] {
         fs::rename(key_file, key_file.string() + ".elsewhere");
         fs::create_symlink(key_file.string() + ".elsewhere", key_file);
       },
       "policy key file " + key_file.string() + " is damaged: a symbolic link", true},
      {"key file empty, no keys.json", [&] { put(key_file, ""); },
       "policy key file " + key_file.string() + " is damaged: malformed TPM key file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    enroll(keys);
    if (!c.with_metadata) fs::remove(metadata_path);
    c.damage();
    expect_quarantine(damaged_anchor_reason(c.reason_start), c.with_metadata ? keys : std::vector<KeyMeta>{});
    EXPECT_NE(store->policy_status().detail.find("a discard makes a new policy key"), std::string::npos);
  }

  fs::remove_all(file_vault->folder());
  fs::remove_all(home().data_home() / "io.vorlind.agent");
  enroll(keys);
  fresh_store();
  vault->fail_reads_of = policy_pin_salt_target();
  IoError unreadable = IoError::from_errno(EIO, salt_entry);
  unreadable.operation = "read policy PIN salt from Windows Credential Manager";
  expect_error(StoreError::io(std::move(unreadable)));
}

// An anchor key without its PIN salt needs re-enrollment once anything was
// sealed under it. With no marker and no sealed file, it is what an
// interrupted first set-up leaves: the store is as before that set-up.
TEST_F(LoadingTest, AnchorWithoutPinSaltNeedsReenrollmentOnceAnythingWasSealed) {
  const std::string reenroll = format_store_error(StoreError::policy_reenrollment_required());
  struct Case {
    std::string name;
    bool keep_marker;
    std::optional<std::string> metadata;  // none: no keys.json; empty: the sealed one
    PolicyStatus status;
    std::vector<KeyMeta> keys;
  };
  const std::vector<Case> cases = {
      {"marker and sealed file", true, "", PolicyStatus::quarantined(reenroll), {}},
      {"marker only", true, std::nullopt, PolicyStatus::quarantined(reenroll), {}},
      {"sealed file only", false, "", PolicyStatus::quarantined(reenroll), {}},
      {"other content only", false, "\xff", PolicyStatus::quarantined(reenroll), {}},
      {"legacy list only", false, legacy_list, PolicyStatus::migration_required(), {legacy_keys().back()}},
      {"no file", false, std::nullopt, PolicyStatus::migration_required(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    enroll(keys);
    fs::remove(*file_vault->entry_path(policy_pin_salt_target()));
    if (!c.keep_marker) fs::remove(marker_path);
    if (!c.metadata) fs::remove(metadata_path);
    else if (!c.metadata->empty()) put(metadata_path, *c.metadata);
    const bool set_up_done = c.status.kind == PolicyStatusKind::Quarantined;
    expect_load(c.status, c.keys, set_up_done ? kPreviousEpoch : 0);
  }
}

// A refused marker keeps the records of "keys.json" in the quarantined map
// (never listed): discarding carries their PIN settings over to the keys it
// recovers, so they can sign again.
TEST_F(LoadingTest, UnreadableMarkerIsQuarantined) {
  enroll(keys);
  fs::remove(marker_path);
  fs::create_directory(marker_path);
  expect_quarantine("io error: " + marker_path.string() + ": Is a directory (os error 21)", keys);

  // Neither a FIFO (which would block a plain open) nor a device behind a
  // link (which would never end) is read: refused at once, with the path.
  fs::remove(marker_path);
  ASSERT_EQ(::mkfifo(marker_path.c_str(), 0600), 0);
  expect_quarantine("io error: " + marker_path.string() + " is not a regular file", keys);
  fs::remove(marker_path);
  fs::create_symlink("/dev/zero", marker_path);
  expect_quarantine("io error: " + marker_path.string() + " is not a regular file", keys);
}

TEST_F(LoadingTest, MalformedMarkerIsQuarantined) {
  enroll(keys);
  const std::string good = read_file(marker_path);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string prefix = "key policy metadata is quarantined: corrupt enrollment marker: ";
  for (const std::string& content :
       {std::string(), std::string("  \n"), std::string("{\"backend\": \"windows-tpm\"}"),
        "\xEF\xBB\xBF" + good, replaced("backend", "back\xff" "end"), replaced("windows-tpm", "windows-\xc3\x28tpm")}) {
    put(marker_path, content);
    expect_quarantine_prefix(prefix, keys);
  }
  put(marker_path, "\xEF\xBB\xBF" + good);
  EXPECT_EQ(expect_quarantine_prefix(prefix, keys), prefix + "unexpected byte order mark at line 1 column 1");

  // A marker beyond the size limit is not read further.
  put(marker_path, good + std::string(kMaxMetadataFileBytes, ' '));
  EXPECT_EQ(expect_quarantine_prefix(prefix, keys),
            prefix + marker_path.string() + " is larger than " + std::to_string(kMaxMetadataFileBytes) + " bytes");
}

TEST_F(LoadingTest, AnchorPublicKeyFailureIsQuarantined) {
  enroll(keys);
  anchor->public_key_error = StoreError::crypto("export public key: refused (0x00000001)");
  expect_quarantine("TPM / crypto provider error: export public key: refused (0x00000001)", keys);
}

TEST_F(LoadingTest, MarkerOfAnotherAnchorIsQuarantined) {
  enroll(keys);
  const std::string good = read_file(marker_path);
  const std::string digest = anchor_digest(*real_anchor->public_key());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const std::string& marker : {replaced("windows-tpm", "linux-tpm"), replaced("\"format\": 1", "\"format\": 2"),
                                    replaced(digest.substr(0, 4), "AAAA")}) {
    put(marker_path, marker);
    expect_quarantine("key policy metadata is quarantined: policy enrollment marker does not match the live anchor",
                      keys);
  }
}

// An anchor with its salt under which nothing was ever sealed is what a
// first set-up that failed after making it leaves: set-up is still to do.
// Once anything shows a seal (a mark of this anchor, a marker of another),
// the quarantine stays.
TEST_F(LoadingTest, AnchorThatNeverSealedAnythingLeavesTheSetUpToDo) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    PolicyStatus status;
    std::vector<KeyMeta> keys;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, PolicyStatus::migration_required(), {}},
      {"the marker of this anchor", [&] { ASSERT_TRUE(write_enrollment_marker(*store).ok()); },
       PolicyStatus::migration_required(), {}},
      {"a legacy list", [&] { put(metadata_path, legacy_list); }, PolicyStatus::migration_required(),
       {legacy_keys().back()}},
      {"a mark of another anchor key",
       [&] {
         ASSERT_TRUE(file_vault->write(policy_epoch_target(), "c", std::vector<std::uint8_t>(80, 1)).ok());
       },
       PolicyStatus::migration_required(), {}},
      {"a mark of this anchor", [&] { store_mark(3); },
       PolicyStatus::quarantined("a policy anchor exists without its signed metadata"), {}},
      {"a marker of another anchor",
       [&] { put(marker_path, "{\"anchor_sha256\": \"AAAA\", \"backend\": \"windows-tpm\", \"format\": 1}"); },
       PolicyStatus::quarantined(
           "key policy metadata is quarantined: policy enrollment marker does not match the live anchor"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    store = new_store();
    store->set_epoch(kPreviousEpoch);
    create_anchor();
    anchor->lock();
    c.arrange();
    const bool to_do = c.status.kind == PolicyStatusKind::MigrationRequired;
    expect_load(c.status, c.keys, to_do ? 0 : kPreviousEpoch);
    EXPECT_EQ(store->policy_authentication().kind,
              to_do ? PolicyAuthenticationKind::SetupRequired : PolicyAuthenticationKind::Locked);
  }
}

TEST_F(LoadingTest, MetadataMissingAfterEnrollmentIsQuarantined) {
  enroll(keys);
  fs::remove(metadata_path);
  expect_quarantine("policy metadata is missing after enrollment");
}

TEST_F(LoadingTest, UnreadableMetadataFailsTheLoad) {
  enroll(keys);
  fs::remove(metadata_path);
  fs::create_directory(metadata_path);
  expect_error(StoreError::io_errno(EISDIR, metadata_path));
  fs::remove(metadata_path);
  ASSERT_EQ(::mkfifo(metadata_path.c_str(), 0600), 0);
  expect_error(StoreError::io(IoError::custom(metadata_path.string() + " is not a regular file")));
}

// Invalid UTF-8 is malformed content like any corrupt sealed metadata, and
// its reason is valid UTF-8.
// Records that still read with the bad bytes replaced are kept for discard.
TEST_F(LoadingTest, NonUtf8SealedMetadataIsQuarantined) {
  enroll(keys);
  const std::string good = read_file(metadata_path);
  put(metadata_path, "{\"name\": \"\xc3\x28\"}");
  expect_quarantine_prefix("corrupt sealed metadata: ");

  std::string renamed = good;
  renamed.replace(renamed.find("key 1"), 5, "key \xff");
  put(metadata_path, renamed);
  std::vector<KeyMeta> salvaged = keys;
  salvaged[0].name = "key \xEF\xBF\xBD";
  const std::string detail = expect_quarantine_prefix("corrupt sealed metadata: ", salvaged);
  EXPECT_NE(detail.find("UTF-8"), std::string::npos) << detail;
}

TEST_F(LoadingTest, CorruptLegacyListWithAnchorIsQuarantined) {
  enroll(keys);
  put(metadata_path, "[1]");
  expect_quarantine_prefix("corrupt legacy metadata: ");
}

TEST_F(LoadingTest, LegacyListAfterEnrollmentIsQuarantined) {
  enroll(keys);
  put(metadata_path, legacy_list);
  expect_quarantine("legacy metadata appeared after policy enrollment", {legacy_keys()[1]});
  // The same without a marker.
  fs::remove(marker_path);
  expect_quarantine("legacy metadata appeared after policy enrollment", {legacy_keys()[1]});
}

// The records that still read whole stay in the quarantined map for the
// discard; nothing else is taken from the file.
TEST_F(LoadingTest, CorruptSealedMetadataIsQuarantined) {
  enroll(keys);
  const std::string good = read_file(metadata_path);
  const std::vector<std::pair<std::string, std::vector<KeyMeta>>> cases = {
      {"", {}},
      {"{\"format\": 3}", {}},
      {"{} x", {}},
      {"\xEF\xBB\xBF" + good, keys},
      {good.substr(0, good.find(keys[1].id)), {keys[0]}},
  };
  for (const auto& [content, salvaged] : cases) {
    put(metadata_path, content);
    expect_quarantine_prefix("corrupt sealed metadata: ", salvaged);
  }
}

// A file far beyond any real key list is refused for its size, after reading
// no more than the limit (32 MiB of "[0,0,..." once took seconds and GBs).
TEST_F(LoadingTest, OversizedMetadataIsMalformed) {
  enroll(keys);
  const std::string good = read_file(metadata_path);
  std::string huge = "[";
  huge.reserve(32u << 20);
  while (huge.size() < (32u << 20)) huge += "0,";
  huge += "0]";
  const std::string too_large =
      metadata_path.string() + " is larger than " + std::to_string(kMaxMetadataFileBytes) + " bytes";
  put(metadata_path, huge);
  EXPECT_EQ(expect_quarantine_prefix("corrupt legacy metadata: "), "corrupt legacy metadata: " + too_large);
  huge.front() = '{';
  put(metadata_path, huge);
  EXPECT_EQ(expect_quarantine_prefix("corrupt sealed metadata: "), "corrupt sealed metadata: " + too_large);
  // Exactly at the limit the file is read whole and adopted.
  put(metadata_path, good + std::string(kMaxMetadataFileBytes - good.size(), ' '));
  expect_load(PolicyStatus::verified(), keys, 1);
}

TEST_F(LoadingTest, FailedVerificationIsQuarantined) {
  enroll(keys);
  const std::string good = read_file(metadata_path);
  // The signature's length (and so its padding) varies with the ECDSA
  // integers; replace the whole value with an unpadded one.
  const std::string signature_key = "\"signature\": \"";
  const auto signature_at = good.find(signature_key) + signature_key.size();
  const std::string signature = good.substr(signature_at, good.find('"', signature_at) - signature_at);
  struct Case {
    std::string from, to, reason;
  };
  for (const Case& c : {Case{"\"format\": 3", "\"format\": 4", "metadata format or backend mismatch"},
                        Case{"windows-tpm", "other-tpm", "metadata format or backend mismatch"},
                        Case{signature, "QQ", "metadata signature is not valid base64"},
                        Case{"\"anchor_sha256\": \"", "\"anchor_sha256\": \"x", "policy anchor digest mismatch"},
                        Case{"\"epoch\": 1", "\"epoch\": 7", "metadata signature verification failed"}}) {
    put(metadata_path, good);
    edit_metadata(c.from, c.to);
    const auto file_keys = read_sealed().keys;
    expect_quarantine("key policy metadata is quarantined: " + c.reason, file_keys);
  }
  // An anchor public-key failure during verification passes through as it is
  // (here after the marker check, which has no marker to read).
  put(metadata_path, good);
  fs::remove(marker_path);
  anchor->public_key_error = StoreError::crypto("open CNG key: busy (0x00000002)");
  expect_quarantine("TPM / crypto provider error: open CNG key: busy (0x00000002)", keys);
}

TEST_F(LoadingTest, UnsignedOrForgedMarkIsQuarantined) {
  enroll(keys);
  ASSERT_TRUE(file_vault->write(policy_epoch_target(), "c", std::vector<std::uint8_t>(12, 0)).ok());
  expect_quarantine("policy high-water mark is missing a live-anchor signature", keys);
  auto record = **file_vault->read(policy_epoch_target());
  store_mark(0);
  record = **file_vault->read(policy_epoch_target());
  record[12] = 1;  // claims epoch 1 under epoch 0's signature
  ASSERT_TRUE(file_vault->write(policy_epoch_target(), "c", record).ok());
  expect_quarantine("policy high-water mark signature verification failed", keys);
}

// A damaged mark entry holds no mark: quarantined with a reason that names
// it, keeping the file's records. An I/O error that may pass fails the load.
TEST_F(LoadingTest, DamagedMarkIsQuarantinedAndAnUnreadableOneFailsTheLoad) {
  enroll(keys);
  const fs::path entry = *file_vault->entry_path(policy_epoch_target());
  const std::string whole = read_file(entry);
  put(entry, whole.substr(0, whole.size() / 10));
  expect_quarantine("policy high-water mark " + entry.string() + " is damaged: malformed credential entry", keys);
  fs::remove(entry);
  fs::create_directory(entry);
  expect_quarantine("policy high-water mark " + entry.string() + " is damaged: a folder", keys);
  fs::remove(entry);
  put(entry, whole);

  fresh_store();
  vault->fail_reads_of = policy_epoch_target();
  IoError unreadable = IoError::from_errno(EIO, entry);
  unreadable.operation = "read policy epoch from Windows Credential Manager";
  expect_error(StoreError::io(std::move(unreadable)));
}

TEST_F(LoadingTest, MissingMarkIsQuarantined) {
  enroll(keys);
  remove_mark();
  expect_quarantine("policy rollback high-water mark is missing", keys);
}

TEST_F(LoadingTest, EpochNotAboveMarkIsQuarantined) {
  enroll(keys, 1);  // file 1, mark 0
  store_mark(1);
  expect_quarantine("policy epoch 1 is not above persisted high-water mark 1", keys);
  store_mark(3);
  expect_quarantine("policy epoch 1 is not above persisted high-water mark 3", keys);
}

TEST_F(LoadingTest, EpochFarAheadOfMarkIsQuarantined) {
  enroll(keys, 5);  // file 5, mark 4
  remove_mark();
  store_mark(2);
  expect_quarantine("policy epoch 5 is unexpectedly ahead of persisted high-water mark 2", keys);
}

TEST_F(LoadingTest, FailedMarkRepairFailsTheLoad) {
  enroll(keys, 5);
  remove_mark();
  store_mark(3);  // file 5 = mark + 2
  forget_setup_writes();
  anchor->write_mark_error = StoreError::crypto("write policy epoch to Windows Credential Manager: full (0x0000001C)");
  expect_error(*anchor->write_mark_error);
  EXPECT_EQ(anchor->mark_writes, std::vector<std::uint64_t>{4});
}

TEST_F(LoadingTest, LaggingMarkWithoutPolicyPinIsAdoptedAndKept) {
  // Loading holds no policy PIN, so the repair write needs authentication;
  // the file is adopted and the next seal closes the gap.
  enroll(keys, 5);
  remove_mark();
  store_mark(3);
  forget_setup_writes();
  expect_load(PolicyStatus::verified(), keys, 5);
  EXPECT_EQ(anchor->mark_writes, std::vector<std::uint64_t>{4});
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(3));
}

TEST_F(LoadingTest, LaggingMarkIsRepairedWhenUnlocked) {
  enroll(keys, 5);
  remove_mark();
  store_mark(3);
  unlock();
  expect_load(PolicyStatus::verified(), keys, 5, /*written=*/true);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(4));
  // Loading leaves the cached digest alone; the retry command locks after.
  EXPECT_EQ(anchor->protection_state(), PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked));
  anchor->lock();
}

TEST_F(LoadingTest, GoodSealedMetadataIsAdopted) {
  enroll(keys, 3);  // file 3, mark 2
  forget_setup_writes();
  expect_load(PolicyStatus::verified(), keys, 3);
  EXPECT_TRUE(anchor->mark_writes.empty());
}

// A retry replaces the map before it has decided the new status (file work
// comes between). Readers in that window, such as the agent listing keys,
// must not see the new map under the old "verified" status.
TEST_F(LoadingTest, RetryNeverShowsTheNewMapUnderTheOldStatus) {
  enroll(keys, 3);  // file 3, mark 2
  store->install_policy(PolicyStatus::verified(), {make_key(99)});
  std::optional<StoreResult<std::vector<KeyMeta>>> seen_in_window;
  anchor->lacks_answer = [&](int call) -> StoreResult<bool> {
    if (call == 2) seen_in_window = store->list_signing_keys();  // after the map was replaced
    return false;
  };
  ASSERT_TRUE(store->retry_policy_load().ok());
  ASSERT_TRUE(seen_in_window.has_value());
  ASSERT_TRUE(seen_in_window->ok());
  EXPECT_TRUE(seen_in_window->value().empty());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(all_keys(*store), keys);
}

TEST_F(LoadingTest, MissingMarkerIsRewritten) {
  enroll(keys, 2);
  const std::string marker = read_file(marker_path);
  fs::remove(marker_path);
  expect_load(PolicyStatus::verified(), keys, 2, /*written=*/true);
  EXPECT_EQ(read_file(marker_path), marker);
}

TEST_F(LoadingTest, SealedPendingMigrationStaysPending) {
  enroll(keys, 1, PolicyMigration::Pending);
  expect_load(PolicyStatus::migration_required(), keys, 1);
}

TEST_F(LoadingTest, SaltVanishedBeforeTheLastCheckChangesNothing) {
  enroll(keys, 2);
  anchor->lacks_answer = [](int call) -> StoreResult<bool> { return call > 1; };
  const Snapshot before = snapshot();
  auto loaded = load_policy(*store);
  ASSERT_FALSE(loaded.ok());
  // The re-seal needs the policy PIN, which loading never holds.
  EXPECT_EQ(loaded.error(), StoreError::policy_authentication_required());
  EXPECT_EQ(snapshot(), before);
  // Status unchanged, and the map it was about with it; the epoch moved up.
  EXPECT_EQ(store->policy_status(), kPreviousStatus);
  EXPECT_EQ(all_keys(*store), std::vector<KeyMeta>{make_key(99)});
  EXPECT_EQ(store->epoch(), 2u);
}

TEST_F(LoadingTest, RetryKeepsAVerifiedStoreOnError) {
  enroll(keys, 1);
  auto retried = store->retry_policy_load();
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, PolicyStatus::verified());

  fs::remove(metadata_path);
  fs::create_directory(metadata_path);
  retried = store->retry_policy_load();
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().kind(), StoreErrorKind::Io);
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(all_keys(*store), keys);
}

// A retry that fails after it has started to adopt the file (here the
// missing marker cannot be written) keeps the previous status, and the map
// that status was about, instead of "policy has not been loaded".
TEST_F(LoadingTest, FailedRetryKeepsThePreviousStatus) {
  enroll(keys, 1);
  ASSERT_TRUE(store->retry_policy_load().ok());
  ASSERT_EQ(store->policy_status(), PolicyStatus::verified());

  seal(*store, {make_key(3)});  // file 2 lists another key
  fs::remove(marker_path);
  const fs::path blocked = atomic_temporary_path(marker_path, ::getpid());
  fs::create_directory(blocked);
  fs::create_directory(blocked / "inside");  // not removable by unlink
  auto retried = store->retry_policy_load();
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(all_keys(*store), keys);
  EXPECT_EQ(store->list_keys()->size(), keys.size());

  fs::remove_all(blocked);
  ASSERT_TRUE(store->retry_policy_load().ok());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(all_keys(*store), std::vector<KeyMeta>{make_key(3)});
}

// Temporaries of writers that were killed before their rename are removed
// by the next load; those of live processes (and of this one) stay.
TEST_F(LoadingTest, StaleTemporariesOfDeadWritersAreRemoved) {
  enroll(keys, 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a pid that is surely gone now

  const std::vector<fs::path> stale = {atomic_temporary_path(metadata_path, child),
                                       atomic_temporary_path(marker_path, child)};
  const std::vector<fs::path> kept = {atomic_temporary_path(metadata_path, 1),          // init: alive
                                      atomic_temporary_path(marker_path, ::getpid()),  // this process
                                      data_dir / "keys.abc.tmp", data_dir / "keys.12x.tmp",
                                      data_dir / "other.4242.tmp"};
  for (const auto& path : stale) put(path, "partial");
  for (const auto& path : kept) put(path, "partial");
  fs::create_directory(atomic_temporary_path(metadata_path, child + 100000));  // a folder is never removed

  ASSERT_TRUE(load_policy(*store).ok());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(atomic_temporary_path(metadata_path, child + 100000)));
}

}  // namespace
}  // namespace vorlind::policy_test
