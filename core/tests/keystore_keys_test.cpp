// The key operations of the TPM key store on a real swtpm, vault and data
// folder: create under a PIN, list, sign, delete; the refusals of create and
// what they leave behind; the anchor locked after every change; host
// pattern cleaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/files.h"
#include "sshwire/verify.h"
#include "store/data_directory.h"
#include "store/key_store_opener.h"
#include "store/sealed_metadata.h"
#include "platform/vault/credential_vault.h"
#include "tpm/policy_anchor.h"
#include "tpm/user_key_flows.h"
#include "tests/support/fake_key_storage.h"
#include "tests/support/swtpm.h"

#include <condition_variable>
#include <thread>

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_file;

constexpr std::string_view kPolicyPin = "policy-pin-0001";
constexpr std::string_view kPin = "key pin 1";

CreateKeyRequest request(std::string_view pin = kPin) {
  CreateKeyRequest r;
  r.pin = SecretBuffer(pin);
  return r;
}

ByteView as_view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

class KeyStoreKeysTest : public testing::SwtpmTest {
 protected:
  void SetUp() override {
    SwtpmTest::SetUp();
    store = open_store();
  }

  std::shared_ptr<TpmKeyStore> open_store() {
    auto opened = open_tpm_key_store();
    EXPECT_TRUE(opened) << format_store_error(opened.error());
    return opened ? *opened : nullptr;
  }

  void set_up_policy() {
    auto set = store->set_policy_pin(SecretBuffer(kPolicyPin));
    ASSERT_TRUE(set) << format_store_error(set.error());
  }

  // As the shell's guard: lock, unlock with the policy PIN, act, lock.
  template <typename F>
  auto guarded(F&& action) {
    store->lock_policy();
    EXPECT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
    auto result = action();
    store->lock_policy();
    return result;
  }

  StoreResult<KeyMeta> create(std::string_view name, const CreateKeyRequest& r = request()) {
    return guarded([&] { return store->create_key(name, r); });
  }

  fs::path provider_folder() { return home().data_home() / "io.vorlind.agent" / "tpm-keys"; }
  fs::path metadata_path() { return store->metadata_path(); }

  std::shared_ptr<TpmKeyStore> store;
};

TEST_F(KeyStoreKeysTest, CreatedKeyIsListedSignsAndSurvivesARestart) {
  set_up_policy();
  CreateKeyRequest r = request();
  r.hosts = {" git.example ", "*", "git.example", "*.internal"};
  r.pinned_host_keys = {"SHA256:abc"};
  r.strict_destination = true;
  r.require_hello = false;  // not consulted
  auto created = create("  work laptop  ", r);
  ASSERT_TRUE(created) << format_store_error(created.error());
  EXPECT_EQ(created->name, "work laptop");
  EXPECT_TRUE(platform::is_user_key_name(created->id));
  EXPECT_EQ(created->algorithm, "ecdsa-sha2-nistp256");
  EXPECT_TRUE(created->require_hello);
  EXPECT_TRUE(created->require_pin);
  ASSERT_TRUE(created->pin_kdf);
  EXPECT_EQ(created->hosts, (std::vector<std::string>{"git.example", "*.internal"}));
  EXPECT_EQ(created->destination_mode, DestinationMode::Strict);
  EXPECT_EQ(created->pinned_host_keys, (std::vector<std::string>{"SHA256:abc"}));
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_TRUE(fs::exists(provider_folder() / created->id));

  EXPECT_EQ(*store->list_keys(), std::vector<KeyMeta>{*created});
  EXPECT_EQ(*store->list_signing_keys(), std::vector<KeyMeta>{*created});
  EXPECT_EQ(*store->find_signing_key(created->public_blob), std::optional<KeyMeta>(*created));
  EXPECT_EQ(*store->find_signing_key(Bytes{1, 2, 3}), std::nullopt);

  auto signature = store->sign(created->id, as_view("data"), SecretBuffer(kPin), 0);
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(created->public_blob, as_view("data"), *signature));

  auto wrong = store->sign(created->id, as_view("data"), SecretBuffer("wrong pin"), 0);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(format_store_error(wrong.error()).starts_with("wrong PIN; ")) << format_store_error(wrong.error());

  auto no_pin = store->sign(created->id, as_view("data"), std::nullopt, 0);
  ASSERT_FALSE(no_pin);
  EXPECT_EQ(format_store_error(no_pin.error()), "PIN required");
  EXPECT_EQ(store->sign("vorlind-00000000000000000000000000000000", as_view("x"), SecretBuffer(kPin), 0).error(),
            StoreError::not_found());

  // The same state opened again, as after a restart of the program.
  store.reset();
  restart_tpm();
  store = open_store();
  ASSERT_TRUE(store->policy_status().is_verified());
  EXPECT_EQ(*store->list_keys(), std::vector<KeyMeta>{*created});
  signature = store->sign(created->id, as_view("again"), SecretBuffer(kPin), 0);
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(created->public_blob, as_view("again"), *signature));
}

TEST_F(KeyStoreKeysTest, RefusedCreationsChangeNothing) {
  set_up_policy();
  ASSERT_TRUE(create("existing"));
  const auto provider_before = folder_snapshot(provider_folder());
  const auto data_before = folder_snapshot(metadata_path().parent_path());

  CreateKeyRequest no_pin_requirement = request();
  no_pin_requirement.require_pin = false;
  CreateKeyRequest ed25519 = request();
  ed25519.algorithm = KeyAlgorithm::Ed25519;
  CreateKeyRequest ed25519_short_pin = request("abc");
  ed25519_short_pin.algorithm = KeyAlgorithm::Ed25519;
  CreateKeyRequest rsa = request();
  rsa.algorithm = KeyAlgorithm::Rsa2048;
  CreateKeyRequest absent_pin;

  struct Case {
    std::string name;
    CreateKeyRequest request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"   ", request(), "key name is empty"},
      {std::string(65, 'k'), request(), "key name must be at most 64 characters"},
      {"bad\x07name", request(), "key name contains unsafe control characters"},
      {" existing ", request(), "a key named 'existing' already exists"},
      {"fresh", no_pin_requirement,
       "Windows keys require a TPM signing PIN; Windows Hello alone does not protect direct provider access"},
      {"fresh", request("abc"), "PIN must be at least 4 characters"},
      {"fresh", request(std::string(129, 'p')), "PIN must be at most 128 UTF-8 bytes"},
      {"fresh", absent_pin, "PIN must be at least 4 characters"},
      {"fresh", ed25519, "TPM does not support Ed25519"},
      {"fresh", ed25519_short_pin, "PIN must be at least 4 characters"},
      {"fresh", rsa, "RSA is no longer offered; create an ECDSA P-256 key instead"},
  };
  for (const Case& c : cases) {
    auto refused = create(c.name, c.request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(format_store_error(refused.error()), c.text) << c.name;
  }
  EXPECT_EQ(folder_snapshot(provider_folder()), provider_before);
  EXPECT_EQ(folder_snapshot(metadata_path().parent_path()), data_before);
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);

  // Names are compared byte for byte: another case is another name.
  EXPECT_TRUE(create("EXISTING"));
}

TEST_F(KeyStoreKeysTest, FailedRecordingDeletesTheNewTpmKey) {
  // First start: migration-required, so recording is refused after the TPM
  // key was made; that key must not stay behind.
  ASSERT_EQ(store->policy_status(), PolicyStatus::migration_required());
  auto refused = store->create_key("first", request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::policy_migration_required());
  EXPECT_TRUE(folder_snapshot(provider_folder()).empty() || fs::is_empty(provider_folder()));

  // Verified, but the policy was not unlocked: the seal fails and the map
  // and the files stay as they were.
  set_up_policy();
  const std::string sealed_before = read_file(metadata_path());
  refused = store->create_key("second", request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::policy_authentication_required());
  EXPECT_TRUE(store->list_keys()->empty());
  EXPECT_EQ(read_file(metadata_path()), sealed_before);
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(provider_folder())) left.push_back(item.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"vorlind-policy-v3"});
}

TEST_F(KeyStoreKeysTest, DeleteRemovesMetadataThenTheTpmKey) {
  set_up_policy();
  auto older = create("older");
  auto newer = create("newer");
  ASSERT_TRUE(older && newer);

  ASSERT_TRUE(guarded([&] { return store->delete_key(older->id); }));
  EXPECT_EQ(*store->list_keys(), std::vector<KeyMeta>{*newer});
  EXPECT_FALSE(fs::exists(provider_folder() / older->id));
  EXPECT_EQ(read_file(metadata_path()).find(older->id), std::string::npos);
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);

  auto again = guarded([&] { return store->delete_key(older->id); });
  ASSERT_FALSE(again);
  EXPECT_EQ(format_store_error(again.error()), "key not found");

  // A TPM key already gone: the metadata is still cleaned up.
  fs::remove(provider_folder() / newer->id);
  // Listed, but the TPM key is gone: signing finds nothing, with or without a PIN.
  EXPECT_EQ(store->sign(newer->id, as_view("x"), SecretBuffer(kPin), 0).error(), StoreError::not_found());
  EXPECT_EQ(store->sign(newer->id, as_view("x"), std::nullopt, 0).error(), StoreError::not_found());
  ASSERT_TRUE(guarded([&] { return store->delete_key(newer->id); }));
  EXPECT_TRUE(store->list_keys()->empty());

  // Locked policy: the seal fails and the key stays listed.
  auto kept = create("kept");
  ASSERT_TRUE(kept);
  auto refused = store->delete_key(kept->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::policy_authentication_required());
  EXPECT_EQ(*store->list_keys(), std::vector<KeyMeta>{*kept});
  EXPECT_TRUE(fs::exists(provider_folder() / kept->id));
}

// A create whose seal replaced "keys.json" but could not retire the epoch
// (the high-water-mark write failed) leaves a file that the next load adopts
// (mark + 2). The create answers success; the key it lists must still be in
// the TPM and sign.
TEST_F(KeyStoreKeysTest, KeyOfAFileWhoseMarkWriteFailedStaysAndSigns) {
  set_up_policy();
  auto vault_folder = platform::FileCredentialVault::default_folder();
  ASSERT_TRUE(vault_folder);
  // The vault folder reached through a link: entries still read, but the
  // vault writes into no folder it reaches through a link.
  const fs::path real_folder = vault_folder->string() + ".real";
  fs::rename(*vault_folder, real_folder);
  fs::create_directory_symlink(real_folder, *vault_folder);

  // Listed in the new keys.json: the create has happened, and the failed
  // mark shows in the policy status.
  auto created = create("listed");
  ASSERT_TRUE(created) << format_store_error(created.error());
  EXPECT_EQ(store->policy_status().kind, PolicyStatusKind::Unavailable);
  auto file = parse_sealed_metadata(read_file(metadata_path()));
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->keys.size(), 1u);
  const KeyMeta listed = file->keys.front();
  EXPECT_TRUE(fs::exists(provider_folder() / listed.id));

  fs::remove(*vault_folder);
  fs::rename(real_folder, *vault_folder);
  store.reset();  // one open store per data folder
  store = open_store();
  ASSERT_EQ(store->policy_status(), PolicyStatus::verified()) << store->policy_status().detail;
  EXPECT_EQ(*store->list_keys(), std::vector<KeyMeta>{listed});
  auto signature = store->sign(listed.id, as_view("data"), SecretBuffer(kPin), 0);
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(listed.public_blob, as_view("data"), *signature));
}

// Records of older or foreign metadata: a salt of another size fails that key
// alone, when it signs; an id that is no user-key name is deleted from the
// metadata without ever reaching the TPM, and is gone afterwards.
TEST_F(KeyStoreKeysTest, OddLegacyRecordsFailOnlyThemselves) {
  set_up_policy();
  auto odd = create("odd salt");
  auto good = create("good");
  ASSERT_TRUE(odd && good);

  KeyMeta odd_salt = *odd;
  odd_salt.pin_kdf->salt.resize(15);
  KeyMeta foreign = *good;
  foreign.id = "laptop-key-from-elsewhere";
  foreign.name = "foreign";
  foreign.pin_kdf.reset();
  ASSERT_TRUE(guarded([&] { return store->insert_key(odd_salt); }));  // replaces the record
  ASSERT_TRUE(guarded([&] { return store->insert_key(foreign); }));

  store.reset();  // one open store per data folder
  store = open_store();
  ASSERT_EQ(store->policy_status(), PolicyStatus::verified()) << store->policy_status().detail;
  EXPECT_EQ(store->list_keys()->size(), 3u);
  auto refused = store->sign(odd->id, as_view("data"), SecretBuffer(kPin), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::other("unsupported or corrupt PIN derivation version 1"));
  auto signature = store->sign(good->id, as_view("data"), SecretBuffer(kPin), 0);
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(good->public_blob, as_view("data"), *signature));

  const auto provider_before = folder_snapshot(provider_folder());
  ASSERT_TRUE(guarded([&] { return store->delete_key(foreign.id); }));
  EXPECT_EQ(folder_snapshot(provider_folder()), provider_before);
  EXPECT_EQ(read_file(metadata_path()).find(foreign.id), std::string::npos);
  EXPECT_EQ(store->sign(foreign.id, as_view("data"), SecretBuffer(kPin), 0).error(), StoreError::not_found());
  store.reset();  // one open store per data folder
  store = open_store();
  EXPECT_EQ(store->list_keys()->size(), 2u);
  EXPECT_EQ(store->sign(foreign.id, as_view("data"), SecretBuffer(kPin), 0).error(), StoreError::not_found());
}

TEST_F(KeyStoreKeysTest, ConstantAnswersAndSetRequireHello) {
  set_up_policy();
  ASSERT_TRUE(store->unlock_policy(SecretBuffer(kPolicyPin)));
  auto refused = store->set_require_hello("no such key", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_store_error(refused.error()), "protection is fixed at creation on Windows; make a new key");
  EXPECT_EQ(store->policy_authentication().kind, PolicyAuthenticationKind::Locked);
  EXPECT_EQ(store->supported_algorithms(), std::vector<KeyAlgorithm>{KeyAlgorithm::EcdsaP256});
  EXPECT_TRUE(store->pin_supported());
  EXPECT_TRUE(store->presence_fixed_at_creation());
  EXPECT_TRUE(store->requires_policy_pin());
  EXPECT_EQ(store->rollback_protection(), RollbackProtection::BestEffort);
}

TEST_F(KeyStoreKeysTest, ListingFollowsCreationTimeAndFiltersKeysWithoutPin) {
  KeyMeta a{.id = "vorlind-000000000000000000000000000000aa", .name = "a", .algorithm = "ecdsa-sha2-nistp256",
            .public_blob = {1, 2}, .created_at = {200, 0}, .require_hello = false};
  KeyMeta b = a;
  b.id = "vorlind-000000000000000000000000000000bb";
  b.name = "b";
  b.created_at = {100, 0};  // older, same blob
  KeyMeta c = a;
  c.id = "vorlind-000000000000000000000000000000cc";
  c.name = "c";
  c.public_blob = {3};
  c.require_pin = false;
  c.created_at = {50, 0};
  store->install_policy(PolicyStatus::verified(), {a, b, c});

  auto listed = *store->list_keys();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "c");
  EXPECT_EQ(listed[1].name, "b");
  EXPECT_TRUE(listed[2].require_hello);  // reported true whatever was stored
  EXPECT_EQ(store->list_signing_keys()->size(), 2u);
  EXPECT_EQ((*store->find_signing_key(Bytes{1, 2}))->name, "b");
  EXPECT_EQ(*store->find_signing_key(Bytes{3}), std::nullopt);
  auto no_pin = store->sign(c.id, as_view("x"), SecretBuffer(kPin), 0);
  EXPECT_EQ(format_store_error(no_pin.error()),
            "this Windows key has no TPM signing PIN; replace it and revoke its public key on every server");

  // A stored id that is not a user-key name never reaches the provider, PIN or not.
  KeyMeta policy_key = a;
  policy_key.id = "vorlind-policy-v3";
  store->install_policy(PolicyStatus::verified(), {a, b, c, policy_key});
  for (const auto& pin : {std::optional<SecretBuffer>(SecretBuffer(kPin)), std::optional<SecretBuffer>()}) {
    EXPECT_EQ(format_store_error(store->sign(policy_key.id, as_view("x"), pin, 0).error()), "invalid user key id");
  }

  store->install_policy(PolicyStatus::quarantined("test"), {a, b, c});
  EXPECT_TRUE(store->list_keys()->empty());
  EXPECT_TRUE(store->list_signing_keys()->empty());
  EXPECT_EQ(*store->find_signing_key(Bytes{1, 2}), std::nullopt);
  EXPECT_EQ(store->sign(a.id, as_view("x"), SecretBuffer(kPin), 0).error(), StoreError::not_found());
  EXPECT_EQ(store->delete_key(a.id).error(), StoreError::not_found());
}

// The real TPM; tests override the calls they need to watch or hold.
class PassThroughLayer : public platform::KeyStorageLayer {
 public:
  platform::KeyStorageLayer& real = platform::system_key_storage();

  platform::TpmResult<platform::TpmProviderHandle> open_provider() override { return real.open_provider(); }
  platform::TpmResult<std::vector<std::string>> enumerate_keys(platform::TpmProviderObject& p) override {
    return real.enumerate_keys(p);
  }
  platform::TpmResult<platform::TpmKeyHandle> open_key(platform::TpmProviderObject& p, std::string_view name,
                                                       std::uint32_t flags) override {
    return real.open_key(p, name, flags);
  }
  platform::TpmResult<platform::TpmKeyHandle> create_persisted_key(platform::TpmProviderObject& p,
                                                                   std::string_view name) override {
    return real.create_persisted_key(p, name);
  }
  platform::TpmResult<void> set_usage_auth(platform::TpmKeyObject& key, std::span<const std::uint8_t> auth) override {
    return real.set_usage_auth(key, auth);
  }
  platform::TpmResult<void> finalize_key(platform::TpmKeyObject& key) override { return real.finalize_key(key); }
  platform::TpmResult<std::size_t> export_key(platform::TpmKeyObject& key, platform::PublicBlobType type,
                                              std::span<std::uint8_t> out) override {
    return real.export_key(key, type, out);
  }
  platform::TpmResult<std::size_t> sign_hash(platform::TpmKeyObject& key, const platform::Pkcs1PaddingInfo* padding,
                                             std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                             std::uint32_t flags) override {
    return real.sign_hash(key, padding, hash, out, flags);
  }
  platform::TpmResult<void> delete_key(platform::TpmKeyObject& key) override { return real.delete_key(key); }
  platform::TpmResult<void> random_bytes(std::span<std::uint8_t> out) override { return real.random_bytes(out); }
  platform::TpmResult<void> fallback_random_bytes(std::span<std::uint8_t> out) override {
    return real.fallback_random_bytes(out);
  }
};

// Signatures held at the door until the test lets them in.
class GatedSigning final : public PassThroughLayer {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool open = false;

  platform::TpmResult<std::size_t> sign_hash(platform::TpmKeyObject& key, const platform::Pkcs1PaddingInfo* padding,
                                             std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                             std::uint32_t flags) override {
    {
      std::unique_lock lock(mutex);
      waiting = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    return real.sign_hash(key, padding, hash, out, flags);
  }
};

TEST_F(KeyStoreKeysTest, SigningHoldsNoStoreLockWhileTheTpmWorks) {
  set_up_policy();
  auto signer = create("signer");
  ASSERT_TRUE(signer);
  GatedSigning gate;
  store->use_key_storage(gate);

  StoreResult<std::vector<std::uint8_t>> signature = unexpected(StoreError::not_found());
  std::thread signing([&] { signature = store->sign(signer->id, as_view("data"), SecretBuffer(kPin), 0); });
  {
    std::unique_lock lock(gate.mutex);
    EXPECT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.waiting; }));
  }
  // While the signature waits in the TPM layer, listing and a new key (which
  // re-seals under the key-map lock) go ahead.
  EXPECT_EQ(store->list_keys()->size(), 1u);
  auto second = create("second");
  EXPECT_TRUE(second) << format_store_error(second.error());
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  signing.join();
  ASSERT_TRUE(signature) << format_store_error(signature.error());
  EXPECT_TRUE(verify_ecdsa_signature(signer->public_blob, as_view("data"), *signature));
  store->use_key_storage(platform::system_key_storage());
}

// A load that runs while this process creates a key (its file written, its
// record not yet sealed) leaves that file alone: the key is listed and signs.
// Once nothing is under way, a load sets aside the key files no record lists.
TEST_F(KeyStoreKeysTest, KeyBeingCreatedIsNeverTakenForALeftover) {
  set_up_policy();
  ASSERT_TRUE(create("first"));
  struct ReloadAfterFinalize final : PassThroughLayer {
    TpmKeyStore* store = nullptr;
    std::optional<StoreResult<PolicyStatus>> reloaded;
    platform::TpmResult<void> finalize_key(platform::TpmKeyObject& key) override {
      auto finalized = real.finalize_key(key);
      if (finalized && !reloaded) reloaded = store->retry_policy_load();
      return finalized;
    }
  } layer;
  layer.store = store.get();
  store->use_key_storage(layer);
  auto second = create("second");
  store->use_key_storage(platform::system_key_storage());
  ASSERT_TRUE(second) << format_store_error(second.error());
  ASSERT_TRUE(layer.reloaded && *layer.reloaded);
  EXPECT_EQ(**layer.reloaded, PolicyStatus::verified());
  EXPECT_TRUE(fs::exists(provider_folder() / second->id));
  EXPECT_TRUE(store->sign(second->id, as_view("data"), SecretBuffer(kPin), 0));

  PinKdfConfig kdf;
  auto leftover = create_user_tpm_key(platform::system_key_storage(), kPin, kdf,
                                      [](const std::string&, const Bytes&) { return StoreResult<void>(); });
  ASSERT_TRUE(leftover);
  ASSERT_EQ(store->retry_policy_load().value(), PolicyStatus::verified());
  EXPECT_FALSE(fs::exists(provider_folder() / leftover->id));
  EXPECT_TRUE(fs::exists(provider_folder() / "set-aside" / leftover->id));
  EXPECT_EQ(store->list_keys()->size(), 2u);
  EXPECT_TRUE(fs::exists(provider_folder() / second->id));
}

// The store keeps what it set aside (or could not), one entry per file with
// its latest outcome, so the window can name it after standard error is gone.
TEST_F(KeyStoreKeysTest, KeyFilesSetAsideAreKeptWithTheirLatestOutcome) {
  set_up_policy();
  ASSERT_TRUE(create("listed"));
  EXPECT_TRUE(store->set_aside_key_files().empty());
  PinKdfConfig kdf;
  auto leftover = create_user_tpm_key(platform::system_key_storage(), kPin, kdf,
                                      [](const std::string&, const Bytes&) { return StoreResult<void>(); });
  ASSERT_TRUE(leftover);
  // A file where the folder should be: the move fails and the key stays.
  { std::ofstream(provider_folder() / "set-aside") << "not a folder"; }
  ASSERT_EQ(store->retry_policy_load().value(), PolicyStatus::verified());
  auto kept = store->set_aside_key_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, leftover->id);
  EXPECT_EQ(kept[0].path, "");
  EXPECT_NE(kept[0].error, "");
  EXPECT_TRUE(fs::exists(provider_folder() / leftover->id));

  fs::remove(provider_folder() / "set-aside");
  ASSERT_EQ(store->retry_policy_load().value(), PolicyStatus::verified());
  kept = store->set_aside_key_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, leftover->id);
  EXPECT_EQ(kept[0].path, (provider_folder() / "set-aside" / leftover->id).string());
  EXPECT_EQ(kept[0].error, "");
  EXPECT_TRUE(fs::exists(provider_folder() / "set-aside" / leftover->id));
  EXPECT_EQ(store->list_keys()->size(), 1u);
}

TEST_F(KeyStoreKeysTest, FailingRandomGeneratorIsReportedBeforeThePinRule) {
  testing::FakeKeyStorage fake;
  fake.random_failure = platform::TpmStatus::failure(5, "no entropy");
  fake.fallback_random_failure = platform::TpmStatus::failure(5, "no entropy");
  store->use_key_storage(fake);
  auto refused = store->create_key("k", request("abc"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(format_store_error(refused.error()).starts_with("OS random number generator failed: "))
      << format_store_error(refused.error());
  EXPECT_EQ(fake.open_key_calls, 0);
  store->use_key_storage(platform::system_key_storage());
}

TEST(HostPatterns, AreCleaned) {
  EXPECT_EQ(normalize_host_patterns({" a.example ", "a.example", "*", "bad host", ""}),
            std::vector<std::string>{"a.example"});
  EXPECT_EQ(normalize_host_patterns({"*.example", "host?", "A-b_c.D", "a.example", "A.example"}),
            (std::vector<std::string>{"*.example", "host?", "A-b_c.D", "a.example", "A.example"}));
  EXPECT_EQ(normalize_host_patterns({std::string(253, 'h'), std::string(254, 'h'), "h\xc3\xa9", "a/b", "a:22"}),
            std::vector<std::string>{std::string(253, 'h')});
  // Applying it twice changes nothing.
  auto once = normalize_host_patterns({" x ", "y", "x"});
  EXPECT_EQ(normalize_host_patterns(once), once);
}

}  // namespace
}  // namespace vorlind
