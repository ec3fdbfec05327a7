/*
 * Sets up the sealing and loading tests by building one chain: a file vault wrapped in
 * SwitchableVault, handed to a real TpmPolicyAnchor, which is then wrapped in ScriptedAnchor.
 * Vault failures therefore reach the anchor from below, and anchor failures reach the store from
 * above. Stores made by new_store see only the scripted anchor. create_anchor, mark and store_mark
 * call the real anchor directly and skip the scripted answers. The doubles' public fields act as
 * switches: tests set them just before a call and reset them right after, since they stay in force
 * for every later call.
 */
#pragma once
// Shared set-up of the sealing and loading tests: a real swtpm, a real vault
// folder and data folder, a real TpmPolicyAnchor, and test doubles that make
// single anchor or vault calls fail (paths the real parts cannot produce on
// demand).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tests/support/files.h"
#include "platform/vault/credential_vault.h"
#include "store/data_directory.h"
#include "store/policy_loading.h"
#include "store/sealed_metadata.h"
#include "store/sealing.h"
#include "store/tpm_key_store.h"
#include "tests/support/swtpm.h"
#include "tpm/policy_anchor.h"

namespace vorlind::policy_test {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_file;

// The one PIN used by create_anchor, unlock and store_mark, so every anchor in these tests shares
// it.
inline constexpr std::string_view kPolicyPin = "policy pin 1234";

// Creates missing parent folders and truncates, so an existing file is overwritten entirely.
inline void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The real vault, with reads or writes of one target made to fail on demand
// (with EIO, a failure that may pass).
class SwitchableVault final : public platform::CredentialVault {
 public:
  explicit SwitchableVault(std::shared_ptr<platform::FileCredentialVault> real) : real_(std::move(real)) {}
  Result<std::optional<std::vector<std::uint8_t>>, platform::VaultFailure> read(std::string_view target) override {
    // Only the exact target fails. The read failure carries the real entry's location, the write
    // failure an empty one.
    if (fail_reads_of && *fail_reads_of == target) {
      return unexpected(platform::VaultFailure{5, "Input/output error", real_->location(target)});
    }
    return real_->read(target);
  }
  Result<void, platform::VaultFailure> write(std::string_view target, std::string_view comment,
                                             std::span<const std::uint8_t> blob) override {
    if (fail_writes_to && *fail_writes_to == target) {
      return unexpected(platform::VaultFailure{5, "Input/output error", {}});
    }
    return real_->write(target, comment, blob);
  }
  // set_aside and location always go to the real vault; no switch affects them.
  Result<std::optional<std::string>, platform::VaultFailure> set_aside(std::string_view target) override {
    return real_->set_aside(target);
  }
  std::string location(std::string_view target) const override { return real_->location(target); }
  std::optional<std::string> fail_writes_to;
  std::optional<std::string> fail_reads_of;

 private:
  std::shared_ptr<platform::FileCredentialVault> real_;
};

// The real anchor, with chosen answers replaced.
class ScriptedAnchor final : public PolicyAnchor {
 public:
  explicit ScriptedAnchor(std::shared_ptr<PolicyAnchor> real) : real_(std::move(real)) {}
  std::string backend_name() override { return real_->backend_name(); }
  AnchorStatus key_status() override { return real_->key_status(); }
  StoreResult<void> create(const std::optional<SecretBuffer>& pin) override { return real_->create(pin); }
  StoreResult<bool> repair_unavailable() override { return real_->repair_unavailable(); }
  // public_key_error is checked first, so while it is set the real anchor is never asked.
  StoreResult<std::vector<std::uint8_t>> public_key() override {
    if (public_key_error) return unexpected(*public_key_error);
    return real_->public_key();
  }
  StoreResult<std::vector<std::uint8_t>> sign_payload(std::span<const std::uint8_t> payload) override {
    return real_->sign_payload(payload);
  }
  RollbackProtection rollback_protection() override { return real_->rollback_protection(); }
  StoreResult<std::optional<std::uint64_t>> read_high_water_mark() override { return real_->read_high_water_mark(); }
  // The epoch is recorded before any failure is applied, so mark_writes also lists attempts that
  // failed. write_mark_error fails every write, fail_mark_write_of fails only its epoch, and
  // otherwise the real anchor writes.
  StoreResult<void> write_high_water_mark(std::uint64_t epoch) override {
    mark_writes.push_back(epoch);
    if (write_mark_error) return unexpected(*write_mark_error);
    if (fail_mark_write_of && *fail_mark_write_of == epoch) {
      return unexpected(StoreError::crypto("write policy epoch to Windows Credential Manager: test (0x00000005)"));
    }
    return real_->write_high_water_mark(epoch);
  }
  StoreResult<void> unlock(const SecretBuffer& pin) override { return real_->unlock(pin); }
  void lock() override {
    // Counted before forwarding, so locks also counts the relock done by store_mark.
    ++locks;
    real_->lock();
  }
  bool requires_policy_pin() override { return real_->requires_policy_pin(); }
  PolicyAuthentication protection_state() override { return real_->protection_state(); }
  StoreResult<bool> lacks_policy_pin() override {
    ++lacks_calls;
    // The count is raised first, so lacks_answer gets 1 on the first call, 2 on the second, and
    // can answer each call differently; unset, the real anchor answers.
    if (lacks_answer) return lacks_answer(lacks_calls);
    return real_->lacks_policy_pin();
  }
  StoreResult<void> remove_unsalted_key() override { return real_->remove_unsalted_key(); }
  StoreResult<void> retire() override { return real_->retire(); }

  std::optional<StoreError> public_key_error;
  std::optional<StoreError> write_mark_error;
  std::optional<std::uint64_t> fail_mark_write_of;  // only this epoch's write fails
  std::function<StoreResult<bool>(int call)> lacks_answer;
  std::vector<std::uint64_t> mark_writes;
  int lacks_calls = 0;
  int locks = 0;

 private:
  std::shared_ptr<PolicyAnchor> real_;
};

// Every field follows from n, so make_key(1) is older than make_key(2) (created_at seconds grow
// with n), and its blob ends in byte 1 with a salt of all 1s.
inline KeyMeta make_key(int n) {
  KeyMeta key;
  // "vorlind-" is 8 characters, plus 32 hex digits and the terminator, making 41; n = 1 gives 31
  // zeros then 1.
  char id[41];
  std::snprintf(id, sizeof id, "vorlind-%032x", n);
  key.id = id;
  key.name = "key " + std::to_string(n);
  key.algorithm = "ecdsa-sha2-nistp256";
  key.public_blob = {0, 0, 0, 1, static_cast<std::uint8_t>(n)};
  key.created_at = UtcTimestamp{1700000000 + n, 0};
  key.require_hello = true;
  key.require_pin = true;
  PinKdfConfig kdf;
  std::fill(kdf.salt.begin(), kdf.salt.end(), static_cast<std::uint8_t>(n));
  key.pin_kdf = kdf;
  key.hosts = {"host" + std::to_string(n) + ".example"};
  return key;
}

// Every file of the data folder and the vault, by path.
using Snapshot = std::map<std::string, std::string>;

class PolicyStoreTest : public testing::SwtpmTest {
 protected:
  void SetUp() override {
    SwtpmTest::SetUp();
    // An ASSERT inside SetUp returns only from SetUp; gtest then skips the test body.
    auto folder = platform::FileCredentialVault::default_folder();
    ASSERT_TRUE(folder.ok());
    file_vault = std::make_shared<platform::FileCredentialVault>(*folder);
    vault = std::make_shared<SwitchableVault>(file_vault);
    real_anchor = std::make_shared<TpmPolicyAnchor>(vault);
    anchor = std::make_shared<ScriptedAnchor>(real_anchor);
    auto data = data_directory();
    ASSERT_TRUE(data.ok());
    data_dir = *data;
    metadata_path = data_dir / "keys.json";
    // The marker path is derived from metadata_path, so both always sit in the same data folder.
    marker_path = enrollment_marker_path(metadata_path);
  }

  std::unique_ptr<TpmKeyStore> new_store() { return std::make_unique<TpmKeyStore>(metadata_path, anchor); }

  // Goes to the real anchor, so no scripted answer can get in the way of creation.
  void create_anchor() { ASSERT_TRUE(real_anchor->create(SecretBuffer(kPolicyPin)).ok()); }

  // Goes through the scripted anchor, which simply forwards unlock.
  void unlock() { ASSERT_TRUE(anchor->unlock(SecretBuffer(kPolicyPin)).ok()); }

  // Seals through `store` with the policy unlocked first, as the policy
  // commands do.
  void seal(TpmKeyStore& store, std::vector<KeyMeta> keys, PolicyMigration migration = PolicyMigration::Confirmed) {
    unlock();
    auto sealed = seal_and_save(store, std::move(keys), migration);
    // The streamed message is evaluated only when the assertion fails, so sealed.error() is read
    // only on failure. A failed ASSERT returns from this helper, not from the test.
    ASSERT_TRUE(sealed.ok()) << format_store_error(sealed.error());
  }

  // An enrolled installation: anchor, marker, and `seals` seals of `keys`
  // (file epoch = seals, mark = seals - 1).
  void enroll(const std::vector<KeyMeta>& keys, int seals = 1,
              PolicyMigration migration = PolicyMigration::Confirmed) {
    create_anchor();
    auto store = new_store();
    // The marker is written before the first seal; each seal then advances the file epoch by one.
    ASSERT_TRUE(write_enrollment_marker(*store).ok());
    for (int i = 0; i < seals; ++i) seal(*store, keys, migration);
  }

  std::optional<std::uint64_t> mark() {
    // Reads through the real anchor. A failed read records a nonfatal failure and returns nullopt,
    // the same value as no mark at all.
    auto read = real_anchor->read_high_water_mark();
    EXPECT_TRUE(read.ok()) << format_store_error(read.error());
    return read.ok() ? *read : std::nullopt;
  }

  void store_mark(std::uint64_t epoch) {
    unlock();
    auto written = real_anchor->write_high_water_mark(epoch);
    ASSERT_TRUE(written.ok()) << format_store_error(written.error());
    // Relocks through the scripted anchor, so locks grows by one.
    anchor->lock();
  }
  void remove_mark() { fs::remove(*file_vault->entry_path(policy_epoch_target())); }

  // Back to a machine that never ran the program: no key list, no vault
  // entries, no TPM key files (the simulator itself is kept).
  void remove_every_store_file() {
    fs::remove_all(data_dir);
    fs::remove_all(file_vault->folder());
    fs::remove_all(home().data_home() / "io.vorlind.agent");
  }

  Snapshot snapshot() {
    Snapshot files;
    // A missing root is skipped, so after remove_every_store_file the snapshot is an empty map.
    for (const fs::path& root : {data_dir, file_vault->folder()}) {
      if (!fs::exists(root)) continue;
      for (const auto& item : fs::recursive_directory_iterator(root)) {
        // Folders are recorded as "<dir>", so an added or removed empty folder also changes the
        // snapshot.
        files[item.path().string()] = item.is_regular_file() ? read_file(item.path()) : std::string("<dir>");
      }
    }
    return files;
  }

  // The key-map lock is held only while sorted_all copies the keys.
  static std::vector<KeyMeta> all_keys(TpmKeyStore& store) { return store.lock_keys().sorted_all(); }

  SealedMetadata read_sealed() {
    auto parsed = parse_sealed_metadata(read_file(metadata_path));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    // On a parse failure a nonfatal failure is recorded and a default SealedMetadata returned, so
    // the test goes on to its own checks.
    return parsed.ok() ? *parsed : SealedMetadata{};
  }

  std::shared_ptr<platform::FileCredentialVault> file_vault;
  std::shared_ptr<SwitchableVault> vault;
  std::shared_ptr<TpmPolicyAnchor> real_anchor;
  std::shared_ptr<ScriptedAnchor> anchor;
  fs::path data_dir;
  fs::path metadata_path;
  fs::path marker_path;
};

}  // namespace vorlind::policy_test
