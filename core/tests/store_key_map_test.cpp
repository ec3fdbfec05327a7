// TpmKeyStore key-map primitives: visibility by policy status, ordering,
// lookup, replacement, and readers racing a policy installation.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/tpm_key_store.h"

namespace vorlind {
namespace {

// Builds a KeyMeta with a fixed algorithm string. seconds and nanos set created_at, which decides
// the sort order. The name defaults to "k", so a test can tell which entry won.
KeyMeta key(std::string id, std::int64_t seconds, std::uint32_t nanos = 0, std::string name = "k") {
  KeyMeta meta;
  meta.id = std::move(id);
  meta.name = std::move(name);
  meta.algorithm = "ecdsa-sha2-nistp256";
  meta.created_at = UtcTimestamp{seconds, nanos};
  return meta;
}

// Collects ids in their given order, so that whole orderings can be compared in one expectation.
std::vector<std::string> ids(const std::vector<KeyMeta>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.id);
  return out;
}

// The store gets a path that does not exist and a null second argument. The tests here only use
// its in-memory key map, status and epoch.
class KeyMap : public ::testing::Test {
 protected:
  TpmKeyStore store_{"/nonexistent/keys.json", nullptr};
};

// Before any policy is installed, the store reports quarantined with a reason, lists no keys and
// starts at epoch 0.
TEST_F(KeyMap, StartsQuarantinedAndEmpty) {
  EXPECT_EQ(store_.policy_status(), PolicyStatus::quarantined("policy has not been loaded"));
  EXPECT_TRUE(store_.sorted_keys().empty());
  EXPECT_EQ(store_.epoch(), 0u);
  EXPECT_EQ(store_.metadata_path(), "/nonexistent/keys.json");
}

// Sorting goes by created_at seconds, then nanos. d (99 s) comes first, then b (100 s, 1 ns), c
// (100 s, 5 ns) and a (200 s).
TEST_F(KeyMap, VerifiedKeysAreSortedCopies) {
  store_.install_policy(PolicyStatus::verified(),
                        {key("c", 100, 5), key("a", 200), key("b", 100, 1), key("d", 99, 999'999'999)});
  EXPECT_EQ(ids(store_.sorted_keys()), (std::vector<std::string>{"d", "b", "c", "a"}));

  // get_key returns a copy, so renaming the result leaves the stored entry named "k".
  auto found = store_.get_key("a");
  ASSERT_TRUE(found);
  found->name = "changed";
  EXPECT_EQ(store_.get_key("a")->name, "k");
  EXPECT_FALSE(store_.get_key("A"));  // byte comparison, no case folding
  EXPECT_FALSE(store_.get_key("a "));
}

// When two installed entries share an id, the later one replaces the earlier, and only one entry
// remains.
TEST_F(KeyMap, LaterEntryWithSameIdWins) {
  store_.install_policy(PolicyStatus::verified(), {key("x", 1, 0, "first"), key("x", 2, 0, "second")});
  ASSERT_EQ(store_.sorted_keys().size(), 1u);
  EXPECT_EQ(store_.get_key("x")->name, "second");
}

// Any status other than verified hides keys from sorted_keys and get_key, yet the map still holds
// them, as lock_keys().sorted_all() shows.
TEST_F(KeyMap, KeysAreInvisibleUnlessVerified) {
  const PolicyStatus statuses[] = {PolicyStatus::migration_required(), PolicyStatus::unavailable("anchor gone"),
                                   PolicyStatus::quarantined("bad signature")};
  for (const auto& status : statuses) {
    store_.install_policy(status, {key("a", 1), key("b", 2)});
    EXPECT_EQ(store_.policy_status(), status);
    EXPECT_TRUE(store_.sorted_keys().empty());
    EXPECT_FALSE(store_.get_key("a"));
    EXPECT_EQ(ids(store_.lock_keys().sorted_all()), (std::vector<std::string>{"a", "b"}));
  }
  // enter_quarantine installs keys under a quarantined status. Switching the status to verified
  // later makes those same keys visible without reinstalling them.
  store_.enter_quarantine("refused", {key("q", 1)});
  EXPECT_EQ(store_.policy_status(), PolicyStatus::quarantined("refused"));
  store_.set_policy_status(PolicyStatus::verified());
  EXPECT_EQ(ids(store_.sorted_keys()), (std::vector<std::string>{"q"}));
}

// lock_keys returns a guard. Edits to the map and the status made through it take effect together,
// and the store shows the new status after the guard's scope ends.
TEST_F(KeyMap, KeyMapLockChangesMapAndStatusTogether) {
  store_.install_policy(PolicyStatus::verified(), {key("a", 1)});
  {
    auto keys = store_.lock_keys();
    keys.map().erase("a");
    keys.map().emplace("b", key("b", 2));
    EXPECT_TRUE(keys.status().is_verified());
    keys.set_status(PolicyStatus::unavailable("high-water mark not written"));
  }
  EXPECT_EQ(store_.policy_status().kind, PolicyStatusKind::Unavailable);
  // The epoch is set on its own and does not depend on the policy status.
  store_.set_epoch(7);
  EXPECT_EQ(store_.epoch(), 7u);
}

// A retry that installs refused metadata (quarantined) must never let a
// reader that saw "verified" return the refused keys.
TEST_F(KeyMap, ReadersNeverSeeKeysInstalledWithAnUnverifiedStatus) {
  const std::vector<KeyMeta> trusted = {key("trusted-1", 1), key("trusted-2", 2)};
  // trusted-1 appears again here with created_at 5, so the readers can catch a refused copy hiding
  // under a trusted id.
  const std::vector<KeyMeta> refused = {key("refused-1", 3), key("refused-2", 4), key("trusted-1", 5)};
  store_.install_policy(PolicyStatus::verified(), trusted);

  std::atomic<bool> done{false};
  std::atomic<int> leaks{0};
  std::atomic<long> verified_reads{0};
  // Each reader polls the verified accessors and counts a leak whenever it sees a refused id or
  // the refused copy of trusted-1.
  auto reader = [&] {
    while (!done.load(std::memory_order_relaxed)) {
      for (const KeyMeta& k : store_.sorted_keys()) {
        if (k.id.starts_with("refused") || k.created_at.seconds == 5) ++leaks;
        // verified_reads only counts keys seen; nothing asserts on it.
        ++verified_reads;
      }
      if (store_.get_key("refused-1")) ++leaks;
      if (auto k = store_.get_key("trusted-1"); k && k->created_at.seconds == 5) ++leaks;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  // Four readers poll while 2000 rounds alternate between installing the refused list quarantined
  // and installing the trusted list verified.
  for (int round = 0; round < 2000; ++round) {
    store_.enter_quarantine("manifest signature mismatch", refused);
    store_.install_policy(PolicyStatus::verified(), trusted);
  }
  done = true;
  for (auto& t : readers) t.join();
  // Any leak means a reader paired a verified status with keys installed under quarantine.
  EXPECT_EQ(leaks.load(), 0);
}

}  // namespace
}  // namespace vorlind
