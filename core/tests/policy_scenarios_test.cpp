// Whole-life scenarios of the sealed metadata: rollback, tampering, an
// interrupted seal, and a sealing process killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "policy_store_fixture.h"

namespace vorlind::policy_test {
namespace {

using ScenarioTest = PolicyStoreTest;

const std::vector<KeyMeta> kKeys = {make_key(1), make_key(2)};

TEST_F(ScenarioTest, RolledBackFileIsQuarantined) {
  enroll(kKeys, 1);  // file 1, mark 0
  const std::string old_file = read_file(metadata_path);

  auto store = new_store();
  ASSERT_TRUE(load_policy(*store).ok());
  ASSERT_EQ(store->policy_status(), PolicyStatus::verified());
  seal(*store, {make_key(1)});  // file 2, mark 1

  put(metadata_path, old_file);
  auto reloaded = new_store();
  ASSERT_TRUE(load_policy(*reloaded).ok());
  EXPECT_EQ(reloaded->policy_status(),
            PolicyStatus::quarantined("policy epoch 1 is not above persisted high-water mark 1"));
}

TEST_F(ScenarioTest, OneChangedCharacterIsQuarantined) {
  enroll(kKeys, 1);
  const std::string good = read_file(metadata_path);

  // Layout does not matter: the same values on one line, reordered, load.
  auto json = nlohmann::ordered_json::parse(good);
  nlohmann::ordered_json reordered;
  for (auto it = json.items().begin(); it != json.items().end(); ++it) reordered[it.key()] = it.value();
  reordered.erase("format");
  reordered["format"] = 3;
  reordered["unknown"] = {{"nested", true}};
  put(metadata_path, reordered.dump());
  auto store = new_store();
  ASSERT_TRUE(load_policy(*store).ok());
  EXPECT_EQ(store->policy_status(), PolicyStatus::verified());

  std::string tampered = good;
  tampered.replace(tampered.find("\"key 1\""), 7, "\"kez 1\"");
  put(metadata_path, tampered);
  auto reloaded = new_store();
  ASSERT_TRUE(load_policy(*reloaded).ok());
  EXPECT_EQ(reloaded->policy_status(),
            PolicyStatus::quarantined("key policy metadata is quarantined: metadata signature verification failed"));
}

TEST_F(ScenarioTest, InterruptedSealIsAdoptedAndTheNextSealClosesTheGap) {
  enroll(kKeys, 1);  // file 1, mark 0
  auto store = new_store();
  ASSERT_TRUE(load_policy(*store).ok());

  // The seal writes file 2 but cannot retire epoch 1.
  vault->fail_writes_to = policy_epoch_target();
  unlock();
  ASSERT_FALSE(seal_and_save(*store, {make_key(3)}, PolicyMigration::Confirmed).ok());
  vault->fail_writes_to.reset();
  ASSERT_EQ(read_sealed().epoch, 2u);
  ASSERT_EQ(mark(), std::optional<std::uint64_t>(0));

  // The next start adopts the file at mark + 2 and writes nothing.
  auto restarted = new_store();
  ASSERT_TRUE(load_policy(*restarted).ok());
  EXPECT_EQ(restarted->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(all_keys(*restarted), std::vector<KeyMeta>{make_key(3)});
  EXPECT_EQ(restarted->epoch(), 2u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(0));

  // The next seal first retires epoch 1, then writes file 3 with mark 2:
  // the gap is closed.
  anchor->mark_writes.clear();
  seal(*restarted, {make_key(3), make_key(4)});
  EXPECT_EQ(anchor->mark_writes, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(read_sealed().epoch, 3u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(2));
  auto after = new_store();
  ASSERT_TRUE(load_policy(*after).ok());
  EXPECT_EQ(after->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(after->epoch(), 3u);
}

TEST_F(ScenarioTest, SecondInterruptionAfterAdoptionStillLoads) {
  enroll(kKeys, 1);  // file 1, mark 0
  auto store = new_store();
  ASSERT_TRUE(load_policy(*store).ok());
  anchor->fail_mark_write_of = 1;
  unlock();
  ASSERT_FALSE(seal_and_save(*store, kKeys, PolicyMigration::Confirmed).ok());  // file 2, mark 0
  anchor->fail_mark_write_of.reset();

  auto adopted = new_store();
  ASSERT_TRUE(load_policy(*adopted).ok());
  ASSERT_EQ(adopted->epoch(), 2u);
  anchor->fail_mark_write_of = 2;  // interrupted again, after the file
  unlock();
  ASSERT_FALSE(seal_and_save(*adopted, kKeys, PolicyMigration::Confirmed).ok());
  anchor->fail_mark_write_of.reset();
  EXPECT_EQ(read_sealed().epoch, 3u);
  EXPECT_EQ(mark(), std::optional<std::uint64_t>(1));

  auto reloaded = new_store();
  ASSERT_TRUE(load_policy(*reloaded).ok());
  EXPECT_EQ(reloaded->policy_status(), PolicyStatus::verified());
  EXPECT_EQ(reloaded->epoch(), 3u);
}

// A child seals in a loop and is killed at a random moment; every time the
// file on disk is a whole sealed file that loads.
TEST_F(ScenarioTest, KilledWhileSealing) {
  enroll(kKeys, 1);
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  std::uint64_t last_epoch = 1;
  constexpr int kRounds = 20;

  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Fresh objects, as a new process of the program would have.
      auto child_vault = std::make_shared<platform::FileCredentialVault>(file_vault->folder());
      auto child_anchor = std::make_shared<TpmPolicyAnchor>(child_vault);
      TpmKeyStore child_store(metadata_path, child_anchor);
      if (!load_policy(child_store).ok() || !child_store.policy_status().is_verified()) ::_exit(2);
      for (int i = 0;; ++i) {
        if (!child_anchor->unlock(SecretBuffer(kPolicyPin)).ok()) ::_exit(3);
        std::vector<KeyMeta> keys = kKeys;
        keys[0].name = "round " + std::to_string(round) + " seal " + std::to_string(i);
        if (!seal_and_save(child_store, keys, PolicyMigration::Confirmed).ok()) ::_exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited early with " << WEXITSTATUS(status);
    // A killed process leaves its TPM objects loaded; a resource manager
    // would flush them.
    tpm().flush_all();

    const SealedMetadata sealed = read_sealed();
    EXPECT_TRUE(verify_sealed_metadata(*anchor, sealed).ok()) << "round " << round;
    EXPECT_GE(sealed.epoch, last_epoch);
    last_epoch = sealed.epoch;
    const auto high = mark();
    ASSERT_TRUE(high.has_value());
    EXPECT_TRUE(*high + 1 == sealed.epoch || *high + 2 == sealed.epoch) << *high << " " << sealed.epoch;

    auto store = new_store();
    auto loaded = load_policy(*store);
    ASSERT_TRUE(loaded.ok()) << format_store_error(loaded.error());
    ASSERT_EQ(store->policy_status(), PolicyStatus::verified()) << store->policy_status().detail;
    EXPECT_EQ(store->epoch(), sealed.epoch);
    EXPECT_EQ(all_keys(*store), sealed.keys);
  }

  // Temporary files of killed children are never taken for the file, and
  // the next load (the last one above) removes them.
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(data_dir)) {
    const std::string name = e.path().filename().string();
    if (name != "keys.json" && name != "keys.json.enrolled") leftovers.push_back(name);
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{});
  RecordProperty("final_epoch", std::to_string(last_epoch));
}

}  // namespace
}  // namespace vorlind::policy_test
