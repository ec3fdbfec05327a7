// The policy operations of the TPM key store on a real swtpm, vault and data
// folder: first policy-PIN set-up (also after a TPM reset that left the old
// vault entries), unlock and lock, confirming a migration, and discarding
// quarantined metadata with its backup and the recovered TPM keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "policy_store_fixture.h"
#include "store/key_store_opener.h"
#include "store/quarantine_backup.h"
#include "tpm/user_key_flows.h"
#include "util/base64.h"

namespace vorlind::policy_test {
namespace {

constexpr std::string_view kKeyPin = "key pin 1";

class KeyStorePolicyTest : public PolicyStoreTest {
 protected:
  std::shared_ptr<TpmKeyStore> open() {
    auto opened = open_tpm_key_store();
    EXPECT_TRUE(opened) << format_store_error(opened.error());
    return opened ? *opened : nullptr;
  }

  StoreResult<KeyMeta> create(TpmKeyStore& store, std::string_view name, std::vector<std::string> hosts = {},
                              std::string_view policy_pin = kPolicyPin) {
    CreateKeyRequest request;
    request.pin = SecretBuffer(kKeyPin);
    request.hosts = std::move(hosts);
    request.strict_destination = true;
    request.pinned_host_keys = {"SHA256:pinned"};
    EXPECT_TRUE(store.unlock_policy(SecretBuffer(policy_pin)));
    return store.create_key(name, request);
  }

  fs::path provider_folder() { return home().data_home() / "io.vorlind.agent" / "tpm-keys"; }
};

// An unsigned key list as older versions wrote it, without defaulted members.
std::string legacy_list(const std::vector<KeyMeta>& keys) {
  auto list = nlohmann::ordered_json::array();
  for (const KeyMeta& key : keys) {
    list.push_back({{"id", key.id},
                    {"name", key.name},
                    {"algorithm", key.algorithm},
                    {"public_blob", base64_encode(key.public_blob)},
                    {"created_at", format_rfc3339(key.created_at)},
                    {"require_hello", key.require_hello},
                    {"require_pin", key.require_pin},
                    {"pin_kdf", {{"version", 1}, {"salt", base64_encode(key.pin_kdf->salt)}}},
                    {"hosts", key.hosts}});
  }
  return list.dump(2);
}

TEST_F(KeyStorePolicyTest, FirstPolicyPinSetUp) {
  auto store = open();
  EXPECT_EQ(store->policy_status(), PolicyStatus::migration_required());
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::SetupRequired);
  EXPECT_TRUE(store->pending_migration_keys().empty());

  auto short_pin = store->set_policy_pin(SecretBuffer("1234567"));
  ASSERT_FALSE(short_pin);
  EXPECT_EQ(format_store_error(short_pin.error()), "policy PIN must be at least 8 characters");
  EXPECT_FALSE(fs::exists(metadata_path));

  ASSERT_TRUE(store->set_policy_pin(SecretBuffer("12345678")));
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_EQ(read_sealed().epoch, 1u);
  EXPECT_EQ(read_sealed().migration, PolicyMigration::Confirmed);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(fs::exists(marker_path));

  auto again = store->set_policy_pin(SecretBuffer("abcdefgh"));
  ASSERT_FALSE(again);
  EXPECT_EQ(format_store_error(again.error()), "changing an existing global policy PIN is not supported");
  // The rule comes first, whatever the anchor's state.
  EXPECT_EQ(format_store_error(store->set_policy_pin(SecretBuffer("short")).error()),
            "policy PIN must be at least 8 characters");

  // The PIN that was set works; the other does not.
  EXPECT_TRUE(store->unlock_policy(SecretBuffer("12345678")));
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Unlocked);
  auto short_unlock = store->unlock_policy(SecretBuffer("1234567"));
  EXPECT_EQ(format_store_error(short_unlock.error()), "policy PIN must be at least 8 characters");
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_FALSE(store->unlock_policy(SecretBuffer("abcdefgh")));
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
}

TEST_F(KeyStorePolicyTest, SetUpAfterTpmResetWithOldVaultEntries) {
  {
    auto store = open();
    ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
    ASSERT_TRUE(create(*store, "old key"));
  }
  const Snapshot old_vault = [&] {
    Snapshot files;
    for (const auto& item : fs::directory_iterator(file_vault->folder())) files[item.path()] = read_file(item.path());
    return files;
  }();
  ASSERT_EQ(mark(), std::optional<std::uint64_t>(1));

  // A new TPM: its keys and the data folder are gone, the vault's salt and
  // high-water mark (signed by the old anchor) stay behind.
  restart_tpm_fresh();
  fs::remove_all(provider_folder());
  fs::remove_all(data_dir);

  auto store = open();
  ASSERT_EQ(store->policy_status(), PolicyStatus::migration_required());
  auto set = store->set_policy_pin(SecretBuffer(kPolicyPin));
  ASSERT_TRUE(set) << format_store_error(set.error());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(read_sealed().epoch, 1u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(0));
  for (const auto& [path, content] : old_vault) EXPECT_NE(read_file(path), content) << path;
  ASSERT_TRUE(create(*store, "new key"));

  store.reset();  // one open store per data folder
  auto reopened = open();
  EXPECT_EQ(reopened->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(reopened->list_keys()->size(), 1u);
}

TEST_F(KeyStorePolicyTest, LegacyKeysAreConfirmedByTheFirstSetUp) {
  KeyMeta legacy = make_key(1);
  legacy.require_hello = false;
  put(metadata_path, legacy_list({legacy}));
  auto store = open();
  ASSERT_EQ(store->policy_status(), PolicyStatus::migration_required());
  EXPECT_EQ(store->pending_migration_keys(), std::vector<KeyMeta>{legacy});  // require_hello as stored
  EXPECT_TRUE(store->list_keys()->empty());

  // No anchor yet: nothing can confirm the migration but the set-up.
  EXPECT_EQ(store->confirm_migration().error(), StoreError::policy_authentication_required());

  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_TRUE(store->pending_migration_keys().empty());
  ASSERT_EQ(store->list_keys()->size(), 1u);
  EXPECT_TRUE(store->list_keys()->front().require_hello);
  EXPECT_EQ(read_sealed().keys, std::vector<KeyMeta>{legacy});
  EXPECT_EQ(format_store_error(store->confirm_migration().error()), "there is no pending policy migration");
}

// The salt write of the first set-up fails after the anchor key was made.
// Nothing was sealed under that key, so the store stays as it was before the
// set-up (first start, or a legacy list waiting), and the next set-up replaces
// the key and completes.
TEST_F(KeyStorePolicyTest, FirstSetUpInterruptedBeforeTheSaltIsDoneAgain) {
  const KeyMeta legacy = make_key(1);
  for (bool with_legacy_list : {false, true}) {
    SCOPED_TRACE(with_legacy_list ? "legacy key list" : "first start");
    remove_every_store_file();
    if (with_legacy_list) put(metadata_path, legacy_list({legacy}));
    const std::vector<KeyMeta> pending = with_legacy_list ? std::vector<KeyMeta>{legacy} : std::vector<KeyMeta>{};

    auto store = new_store();
    ASSERT_TRUE(load_policy(*store));
    vault->fail_writes_to = policy_pin_salt_target();
    ASSERT_FALSE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
    vault->fail_writes_to.reset();
    const std::string abandoned_key = read_file(provider_folder() / "vorlind-policy-v3");
    ASSERT_EQ(anchor->protection_state().kind, PolicyAuthenticationKind::ReenrollmentRequired);

    // What a restart shows: set-up still to do, nothing quarantined.
    store = new_store();
    ASSERT_TRUE(load_policy(*store));
    EXPECT_EQ(store->policy_status(), PolicyStatus::migration_required());
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::SetupRequired);
    EXPECT_EQ(store->pending_migration_keys(), pending);
    EXPECT_EQ(store->retry_policy_load().value(), PolicyStatus::migration_required());

    auto set = store->set_policy_pin(SecretBuffer(kPolicyPin));
    ASSERT_TRUE(set) << format_store_error(set.error());
    EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
    EXPECT_NE(read_file(provider_folder() / "vorlind-policy-v3"), abandoned_key);
    EXPECT_EQ(read_sealed().keys, pending);
    store = new_store();
    ASSERT_TRUE(load_policy(*store));
    EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  }
}

// Once anything was sealed under the anchor (the marker, or a sealed
// "keys.json"), a lost PIN salt keeps the re-enrollment state: the anchor key
// is never removed.
TEST_F(KeyStorePolicyTest, LostSaltAfterSealingKeepsTheReenrollmentState) {
  const std::string reenroll = format_store_error(StoreError::policy_reenrollment_required());
  struct Case {
    std::string name;
    bool remove_marker;
  };
  for (const Case& c : std::vector<Case>{{"marker and sealed file", false}, {"sealed file only", true}}) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    enroll({make_key(1)});
    fs::remove(*file_vault->entry_path(policy_pin_salt_target()));
    if (c.remove_marker) fs::remove(marker_path);
    const std::string anchor_key = read_file(provider_folder() / "vorlind-policy-v3");

    auto store = new_store();
    ASSERT_TRUE(load_policy(*store));
    EXPECT_EQ(store->policy_status(), PolicyStatus::quarantined(reenroll));
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::ReenrollmentRequired);
    EXPECT_EQ(store->set_policy_pin(SecretBuffer(kPolicyPin)).error(), StoreError::policy_reenrollment_required());
    EXPECT_EQ(read_file(provider_folder() / "vorlind-policy-v3"), anchor_key);
  }
}

TEST_F(KeyStorePolicyTest, PendingSealedMigrationIsConfirmedWithTheUnlockedPolicy) {
  enroll({make_key(1)}, 1, PolicyMigration::Pending);
  auto store = new_store();
  ASSERT_TRUE(load_policy(*store));
  ASSERT_EQ(store->policy_status(), PolicyStatus::migration_required());

  EXPECT_EQ(store->confirm_migration().error(), StoreError::policy_authentication_required());
  EXPECT_EQ(store->policy_status(), PolicyStatus::migration_required());
  EXPECT_EQ(read_sealed().epoch, 1u);

  ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
  ASSERT_TRUE(store->confirm_migration());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_EQ(read_sealed().migration, PolicyMigration::Confirmed);
  EXPECT_EQ(read_sealed().epoch, 2u);
  EXPECT_EQ(store->list_keys()->size(), 1u);
}

TEST_F(KeyStorePolicyTest, DiscardBacksUpAndRecoversTheTpmKeys) {
  auto store = open();
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  auto kept = create(*store, "kept", {"git.example"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(format_store_error(store->discard_quarantined_policy().error()), "policy metadata is not quarantined");

  // A TPM key that no metadata lists (as after a failed export).
  PinKdfConfig kdf;
  auto orphan = create_user_tpm_key(platform::system_key_storage(), "orphan pin", kdf,
                                    [](const std::string&, const Bytes&) { return StoreResult<void>(); });
  ASSERT_TRUE(orphan);

  // Tamper: one character of the name changes.
  std::string tampered = read_file(metadata_path);
  tampered.replace(tampered.find("\"kept\""), 6, "\"kepT\"");
  put(metadata_path, tampered);
  put(data_dir / "keys.json.quarantine.0.bak", "earlier backup");
  store.reset();  // one open store per data folder
  store = open();
  ASSERT_EQ(store->policy_status().kind, PolicyStatusKind::Quarantined);
  const std::string reason = store->policy_status().detail;
  EXPECT_TRUE(store->list_keys()->empty());

  // Locked policy: refused before anything is written.
  EXPECT_EQ(store->discard_quarantined_policy().error(), StoreError::policy_authentication_required());
  EXPECT_FALSE(fs::exists(data_dir / "keys.json.quarantine.1.bak"));

  ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
  auto backup = store->discard_quarantined_policy();
  ASSERT_TRUE(backup) << format_store_error(backup.error());
  EXPECT_EQ(backup->backup, data_dir / "keys.json.quarantine.1.bak");
  // Two keys resealed, the orphan without a record; nothing failed after.
  EXPECT_EQ(backup->resealed, 2u);
  EXPECT_EQ(backup->without_record, 1u);
  EXPECT_FALSE(backup->new_policy_pin);
  EXPECT_FALSE(backup->failure_after);
  EXPECT_EQ(read_file(data_dir / "keys.json.quarantine.0.bak"), "earlier backup");
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);

  const std::string backup_text = read_file(backup->backup);
  EXPECT_EQ(backup_text.back(), '}');
  auto json = nlohmann::ordered_json::parse(backup_text);
  EXPECT_EQ(json.dump(2), backup_text);
  std::vector<std::string> members;
  for (auto& [key, value] : json.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"format", "metadata_base64", "reason", "source"}));
  EXPECT_EQ(json["format"], 1);
  auto decoded = base64_decode(json["metadata_base64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), tampered);
  EXPECT_EQ(json["reason"], reason);
  EXPECT_EQ(json["source"], metadata_path.string());

  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  auto listed = *store->list_keys();
  ASSERT_EQ(listed.size(), 2u);
  const KeyMeta& recovered_kept = listed[0].id == kept->id ? listed[0] : listed[1];
  const KeyMeta& recovered_orphan = listed[0].id == kept->id ? listed[1] : listed[0];
  // Everything but the key itself comes from the record in the refused file.
  EXPECT_EQ(recovered_kept.name, "kepT");
  EXPECT_EQ(recovered_kept.created_at, kept->created_at);
  EXPECT_EQ(recovered_kept.pin_kdf, kept->pin_kdf);
  EXPECT_TRUE(recovered_kept.require_pin);
  EXPECT_EQ(recovered_kept.hosts, std::vector<std::string>{"git.example"});
  EXPECT_EQ(recovered_kept.destination_mode, kept->destination_mode);
  EXPECT_EQ(recovered_kept.pinned_host_keys, kept->pinned_host_keys);

  EXPECT_EQ(recovered_orphan.id, orphan->id);
  EXPECT_EQ(recovered_orphan.name, "recovered-" + orphan->id.substr(8, 8));
  EXPECT_EQ(recovered_orphan.algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ(recovered_orphan.public_blob, orphan->public_blob);
  EXPECT_FALSE(recovered_orphan.require_pin);
  EXPECT_FALSE(recovered_orphan.pin_kdf);
  EXPECT_EQ(*store->list_signing_keys(), std::vector<KeyMeta>{recovered_kept});

  // Sealed above the mark: the next start adopts it, and the kept key signs.
  store.reset();  // one open store per data folder
  auto reopened = open();
  EXPECT_EQ(reopened->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(reopened->list_keys()->size(), 2u);
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(reopened->sign(kept->id, data, SecretBuffer(kKeyPin), 0));
}

TEST_F(KeyStorePolicyTest, DiscardWithoutMetadataFileAndWithoutAnchor) {
  // An enrolled installation whose keys.json vanished.
  auto store = open();
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  fs::remove(metadata_path);
  store.reset();  // one open store per data folder
  store = open();
  ASSERT_EQ(store->policy_status(), PolicyStatus::quarantined("policy metadata is missing after enrollment"));
  ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
  auto backup = store->discard_quarantined_policy();
  ASSERT_TRUE(backup) << format_store_error(backup.error());
  EXPECT_EQ(backup->backup.filename(), "keys.json.quarantine.0.bak");
  EXPECT_EQ(nlohmann::json::parse(read_file(backup->backup))["metadata_base64"], "");
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_TRUE(store->list_keys()->empty());

  // No anchor at all (marker left, key gone): refusing to re-anchor, and no
  // backup written.
  fs::remove(provider_folder() / "vorlind-policy-v3");
  store.reset();  // one open store per data folder
  store = open();
  ASSERT_EQ(store->policy_status().kind, PolicyStatusKind::Quarantined);
  auto refused = store->discard_quarantined_policy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_store_error(refused.error()),
            "key policy metadata is quarantined: the original policy anchor is not available; refusing to re-anchor");
  EXPECT_FALSE(fs::exists(data_dir / "keys.json.quarantine.1.bak"));
}

// Whatever a discard cannot copy into the backup is moved aside whole, never
// lost and never in the way of the new seal: a keys.json larger than the copy
// limit, and a marker that is a folder (which no file can replace).
TEST_F(KeyStorePolicyTest, DiscardMovesAsideWhatItCannotCopy) {
  const fs::path metadata_aside = data_dir / "keys.json.quarantine.0.original";
  const fs::path marker_aside = data_dir / "keys.json.enrolled.quarantine.0.original";
  std::string sealed;  // keys.json as sealed, before the damage
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<void()> check_moved;
    bool copied;  // whether the backup holds the file's bytes
  };
  const std::vector<Case> cases = {
      {"keys.json over the copy limit", [&] { fs::resize_file(metadata_path, kMaxBackupSourceBytes + 1); },
       [&] {
         EXPECT_EQ(fs::file_size(metadata_aside), kMaxBackupSourceBytes + 1);
         std::ifstream moved(metadata_aside, std::ios::binary);
         std::string start(sealed.size(), '\0');
         moved.read(start.data(), static_cast<std::streamsize>(start.size()));
         EXPECT_EQ(start, sealed);
         EXPECT_FALSE(fs::exists(marker_aside));
       },
       false},
      {"marker is a folder",
       [&] {
         fs::remove(marker_path);
         put(marker_path / "kept.txt", "kept");
       },
       [&] {
         EXPECT_EQ(read_file(marker_aside / "kept.txt"), "kept");
         EXPECT_FALSE(fs::exists(metadata_aside));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    auto store = open();
    ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
    auto key = create(*store, "kept");
    ASSERT_TRUE(key);
    sealed = read_file(metadata_path);
    c.damage();

    store.reset();  // one process holds the store at a time
    store = open();
    ASSERT_EQ(store->policy_status().kind, PolicyStatusKind::Quarantined);
    ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
    auto backup = store->discard_quarantined_policy();
    ASSERT_TRUE(backup) << format_store_error(backup.error());
    EXPECT_EQ(backup->backup, data_dir / "keys.json.quarantine.0.bak");
    const auto copy = nlohmann::json::parse(read_file(backup->backup))["metadata_base64"].get<std::string>();
    EXPECT_EQ(copy.empty(), !c.copied);
    c.check_moved();
    EXPECT_TRUE(fs::is_regular_file(marker_path));
    EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
    // The key's record was still whole in what was read: it signs again.
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(store->sign(key->id, data, SecretBuffer(kKeyPin), 0));
    store.reset();
    EXPECT_EQ(open()->policy_status(), PolicyStatus::verified());
  }
}

// The seal replaced "keys.json" before its mark write failed: the create has
// happened and answers success, the failure shows in the policy status; the
// next load adopts that file (mark + 2), so the key it lists stays, in the
// map and in the TPM, and signs after the reload.
TEST_F(KeyStorePolicyTest, FailedMarkWriteKeepsTheKeyTheNewFileListsAndMakesThePolicyUnavailable) {
  auto store = new_store();  // over the scripted anchor
  ASSERT_TRUE(load_policy(*store));
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  auto kept = create(*store, "kept");
  ASSERT_TRUE(kept);
  const int locks_before = anchor->locks;

  anchor->write_mark_error = StoreError::crypto("write policy epoch: injected");
  auto listed = create(*store, "second");
  ASSERT_TRUE(listed) << format_store_error(listed.error());
  EXPECT_EQ(listed->name, "second");
  EXPECT_GT(anchor->locks, locks_before);
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_EQ(store->policy_status(),
            PolicyStatus::unavailable("policy epoch retirement failed: TPM / crypto provider error: write policy "
                                      "epoch: injected"));
  const std::vector<KeyMeta> file_keys = read_sealed().keys;
  ASSERT_EQ(file_keys.size(), 2u);
  EXPECT_EQ(all_keys(*store), file_keys);
  std::vector<std::string> tpm_keys;
  for (const auto& item : fs::directory_iterator(provider_folder())) tpm_keys.push_back(item.path().filename());
  std::sort(tpm_keys.begin(), tpm_keys.end());
  std::vector<std::string> expected{file_keys[0].id, file_keys[1].id, "vorlind-policy-v3"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tpm_keys, expected);

  anchor->write_mark_error.reset();
  auto reloaded = new_store();
  ASSERT_TRUE(load_policy(*reloaded));
  ASSERT_EQ(reloaded->policy_status(), PolicyStatus::verified()) << reloaded->policy_status().detail;
  EXPECT_EQ(*reloaded->list_keys(), file_keys);
  const std::uint8_t data[] = {1, 2, 3};
  for (const KeyMeta& key : file_keys) {
    auto signature = reloaded->sign(key.id, data, SecretBuffer(kKeyPin), 0);
    EXPECT_TRUE(signature) << key.name << ": " << format_store_error(signature.error());
  }
}

// Discarding seals above every epoch sealed before it, so no earlier
// "keys.json" can be put back and verify: neither the last good file before
// the tampering, nor one a failed mark write left at mark + 2.
TEST_F(KeyStorePolicyTest, FilesSealedBeforeADiscardCannotBePutBack) {
  auto store = new_store();
  ASSERT_TRUE(load_policy(*store));
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  ASSERT_TRUE(create(*store, "first"));
  const std::string last_good = read_file(metadata_path);  // mark + 1

  // The next seal's mark write fails: its file lies at mark + 2 and loads.
  anchor->write_mark_error = StoreError::crypto("write policy epoch: injected");
  ASSERT_TRUE(create(*store, "second"));
  anchor->write_mark_error.reset();
  const std::string ahead = read_file(metadata_path);
  store = new_store();
  ASSERT_TRUE(load_policy(*store));
  ASSERT_EQ(store->policy_status(), PolicyStatus::verified()) << store->policy_status().detail;

  std::string tampered = ahead;
  tampered.replace(tampered.find("\"second\""), 8, "\"secOnd\"");
  put(metadata_path, tampered);
  store = new_store();
  ASSERT_TRUE(load_policy(*store));
  ASSERT_EQ(store->policy_status().kind, PolicyStatusKind::Quarantined);
  unlock();
  auto backup = store->discard_quarantined_policy();
  ASSERT_TRUE(backup) << format_store_error(backup.error());
  const std::uint64_t mark_after = *mark();
  EXPECT_EQ(read_sealed().epoch, mark_after + 1);

  for (const std::string& earlier : {last_good, ahead}) {
    put(metadata_path, earlier);
    auto reloaded = new_store();
    ASSERT_TRUE(load_policy(*reloaded));
    const PolicyStatus status = reloaded->policy_status();
    EXPECT_EQ(status.kind, PolicyStatusKind::Quarantined);
    EXPECT_NE(status.detail.find("is not above persisted high-water mark " + std::to_string(mark_after)),
              std::string::npos)
        << status.detail;
  }
}

// A damaged policy key file or PIN salt leaves no PIN that can be checked:
// the anchor can never sign again. The discard (needing a PIN all the same)
// makes a new anchor with the PIN it was given, which becomes the policy
// PIN; every key keeps its PIN and signs; the old anchor's files are kept
// aside, and nothing it sealed verifies any more.
TEST_F(KeyStorePolicyTest, DiscardOfADamagedAnchorMakesANewOneWithTheGivenPin) {
  constexpr std::string_view kNewPin = "new policy pin";
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  const fs::path salt_entry = *file_vault->entry_path(policy_pin_salt_target());
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"salt cut", [&] { put(salt_entry, read_file(salt_entry).substr(0, 20)); }},
      {"key file of another format", [&] { put(key_file, "-----BEGIN EC PRIVATE KEY-----\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_every_store_file();
    auto store = open();
    ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
    auto kept = create(*store, "kept");
    ASSERT_TRUE(kept);
    const std::string sealed_before = read_file(metadata_path);
    c.damage();

    store.reset();  // one open store per data folder
    store = open();
    const PolicyStatus status = store->policy_status();
    ASSERT_EQ(status.kind, PolicyStatusKind::Quarantined);
    EXPECT_NE(status.detail.find("is damaged"), std::string::npos) << status.detail;
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
    EXPECT_EQ(store->set_policy_pin(SecretBuffer(kNewPin)).error(), StoreError::policy_invalid(status.detail));

    // A PIN is asked for all the same; the rule holds; lock forgets it.
    EXPECT_EQ(store->discard_quarantined_policy().error(), StoreError::policy_authentication_required());
    EXPECT_EQ(format_store_error(store->unlock_policy(SecretBuffer("short")).error()),
              "policy PIN must be at least 8 characters");
    ASSERT_TRUE(store->unlock_policy(SecretBuffer(kNewPin)));
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Unlocked);
    store->lock_policy();
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
    EXPECT_EQ(store->discard_quarantined_policy().error(), StoreError::policy_authentication_required());
    EXPECT_FALSE(fs::exists(data_dir / "keys.json.quarantine.0.bak"));

    ASSERT_TRUE(store->unlock_policy(SecretBuffer(kNewPin)));
    auto backup = store->discard_quarantined_policy();
    ASSERT_TRUE(backup) << format_store_error(backup.error());
    EXPECT_EQ(backup->backup, data_dir / "keys.json.quarantine.0.bak");
    EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
    EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
    auto listed = *store->list_signing_keys();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "kept");
    EXPECT_EQ(listed[0].pin_kdf, kept->pin_kdf);
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(store->sign(kept->id, data, SecretBuffer(kKeyPin), 0));

    // The old anchor's files, kept aside.
    for (const fs::path& file : {key_file, salt_entry, *file_vault->entry_path(policy_epoch_target())}) {
      EXPECT_TRUE(fs::exists(file.string() + ".quarantine.0.original")) << file;
    }
    // The PIN given to the discard is the policy PIN now.
    EXPECT_FALSE(store->unlock_policy(SecretBuffer(kPolicyPin)));
    auto second = create(*store, "second", {}, kNewPin);
    EXPECT_TRUE(second) << format_store_error(second.error());

    store.reset();
    store = open();
    EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
    EXPECT_EQ(store->list_signing_keys()->size(), 2u);
    // What the old anchor sealed never verifies again.
    put(metadata_path, sealed_before);
    store.reset();
    store = open();
    EXPECT_EQ(store->policy_status(),
              PolicyStatus::quarantined("key policy metadata is quarantined: policy anchor digest mismatch"));
  }
}

// With the mark lost to damage, a discard still seals above every file sealed
// before it (their epochs are at most the refused file's, which this anchor
// signed): none of them can be put back and verify.
TEST_F(KeyStorePolicyTest, DiscardAfterADamagedMarkRetiresEveryEarlierFile) {
  auto store = open();
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  std::vector<std::string> earlier{read_file(metadata_path)};
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_TRUE(create(*store, name));
    earlier.push_back(read_file(metadata_path));
  }
  const fs::path mark_entry = *file_vault->entry_path(policy_epoch_target());
  const std::string damaged = read_file(mark_entry).substr(0, 15);
  put(mark_entry, damaged);

  store.reset();  // one open store per data folder
  store = open();
  ASSERT_EQ(store->policy_status(),
            PolicyStatus::quarantined("policy high-water mark " + mark_entry.string() +
                                      " is damaged: malformed credential entry"));
  ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
  auto backup = store->discard_quarantined_policy();
  ASSERT_TRUE(backup) << format_store_error(backup.error());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(read_file(mark_entry.string() + ".quarantine.0.original"), damaged);
  const std::uint64_t mark_after = *mark();
  EXPECT_EQ(read_sealed().epoch, mark_after + 1);

  for (const std::string& file : earlier) {
    put(metadata_path, file);
    store.reset();
    store = open();
    const PolicyStatus status = store->policy_status();
    EXPECT_EQ(status.kind, PolicyStatusKind::Quarantined) << file.substr(0, 200);
    EXPECT_NE(status.detail.find("is not above persisted high-water mark " + std::to_string(mark_after)),
              std::string::npos)
        << status.detail;
  }
}

// A first set-up that fails after storing the salt leaves an anchor under
// which nothing was sealed. Set-up is still to do, in the same process and
// after a restart: it completes with the PIN given then (the first was never
// set). Once a file was sealed (only the mark write failed), the set-up has
// happened: it answers success, the status shows the failure, and loading
// adopts that first seal where the key folder holds exactly the keys it
// lists; a listed key without its TPM key file keeps the quarantine, and
// set-up points to the discard.
TEST_F(KeyStorePolicyTest, FirstSetUpThatFailedAfterItsSaltIsDoneAgain) {
  constexpr std::string_view kSecondPin = "second policy pin";
  const KeyMeta legacy = make_key(1);
  struct Case {
    std::string name;
    std::function<void()> fail;   // before the first set-up
    std::function<void()> heal;   // after it
    bool sealed;
  };
  const fs::path blocked_temporary = data_dir / ("keys." + std::to_string(::getpid()) + ".tmp");
  const std::vector<Case> cases = {
      {"marker write fails", [&] { anchor->public_key_error = StoreError::crypto("export public key: injected"); },
       [&] { anchor->public_key_error.reset(); }, false},
      {"keys.json write fails", [&] { fs::create_directories(blocked_temporary / "x"); },
       [&] { fs::remove_all(blocked_temporary); }, false},
      {"mark write fails", [&] { anchor->write_mark_error = StoreError::crypto("write policy epoch: injected"); },
       [&] { anchor->write_mark_error.reset(); }, true},
  };
  for (bool restart : {false, true}) {
    for (bool with_legacy_list : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (restart ? ", after a restart" : ", same process") +
                     (with_legacy_list ? ", legacy key list" : ""));
        remove_every_store_file();
        if (with_legacy_list) put(metadata_path, legacy_list({legacy}));
        auto store = new_store();  // over the scripted anchor
        ASSERT_TRUE(load_policy(*store));
        c.fail();
        auto set_up = store->set_policy_pin(SecretBuffer(kPolicyPin));
        if (c.sealed) {
          ASSERT_TRUE(set_up) << format_store_error(set_up.error());
          EXPECT_EQ(store->policy_status(),
                    PolicyStatus::unavailable("policy epoch retirement failed: " +
                                              format_store_error(StoreError::crypto("write policy epoch: injected"))));
        } else {
          ASSERT_FALSE(set_up);
        }
        c.heal();
        ASSERT_EQ(anchor->key_status(), AnchorStatus::present());
        if (restart) {
          store = new_store();
          ASSERT_TRUE(load_policy(*store));
        }
        if (c.sealed) {
          if (!restart) ASSERT_TRUE(store->retry_policy_load());
          if (with_legacy_list) {
            ASSERT_EQ(store->policy_status(), PolicyStatus::quarantined("policy rollback high-water mark is missing"));
            EXPECT_EQ(format_store_error(store->set_policy_pin(SecretBuffer(kSecondPin)).error()),
                      "the global policy PIN is already set and the key policy is quarantined: discard the "
                      "quarantined policy with that policy PIN");
            ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
            ASSERT_TRUE(store->discard_quarantined_policy());
          }
          // The PIN of the set-up is the policy PIN.
          EXPECT_FALSE(store->unlock_policy(SecretBuffer(kSecondPin)));
          EXPECT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
          store->lock_policy();
        } else {
          EXPECT_EQ(store->policy_status(), PolicyStatus::migration_required());
          EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::SetupRequired);
          auto set = store->set_policy_pin(SecretBuffer(kSecondPin));
          ASSERT_TRUE(set) << format_store_error(set.error());
          // The PIN of this set-up is the policy PIN; the failed one's is not.
          EXPECT_FALSE(store->unlock_policy(SecretBuffer(kPolicyPin)));
          EXPECT_TRUE(store->unlock_policy(SecretBuffer(kSecondPin)));
          store->lock_policy();
        }
        EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
        // The legacy record has no TPM key: a discard keeps only what the TPM holds.
        EXPECT_EQ(store->list_keys()->size(), with_legacy_list && !c.sealed ? 1u : 0u);
        store = new_store();
        ASSERT_TRUE(load_policy(*store));
        EXPECT_EQ(store->policy_status(), PolicyStatus::verified());
      }
    }
  }
}

TEST(RecoveredKeys, MergeCarriesOverEverySettingOfTheMatchingRecord) {
  KeyMeta recovered = make_key(1);
  recovered.name = "recovered-00000000";
  recovered.require_pin = false;
  recovered.pin_kdf.reset();
  recovered.hosts.clear();
  KeyMeta known = make_key(1);
  known.destination_mode = DestinationMode::Strict;
  known.pinned_host_keys = {"SHA256:x"};
  known.require_hello = false;
  KeyMeta other_blob = make_key(2);
  other_blob.id = make_key(3).id;

  KeyMeta unknown = make_key(3);  // same id as other_blob but another blob
  unknown.name = "recovered-00000000";
  unknown.require_pin = false;

  auto merged = merge_recovered_keys({recovered, unknown}, {known, other_blob});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].name, known.name);
  EXPECT_EQ(merged[0].pin_kdf, known.pin_kdf);
  EXPECT_TRUE(merged[0].require_pin);
  EXPECT_FALSE(merged[0].require_hello);
  // A strict key stays strict: dropping its restrictions would let it sign
  // for any destination.
  EXPECT_EQ(merged[0].destination_mode, DestinationMode::Strict);
  EXPECT_EQ(merged[0].hosts, known.hosts);
  EXPECT_EQ(merged[0].pinned_host_keys, known.pinned_host_keys);
  EXPECT_EQ(merged[1].name, "recovered-00000000");
  EXPECT_FALSE(merged[1].require_pin);
  EXPECT_EQ(merged[1].destination_mode, DestinationMode::Advisory);
  EXPECT_TRUE(merged[1].hosts.empty());
}

}  // namespace
}  // namespace vorlind::policy_test
