// One writer per key store: the data folder's lock (held while a store is
// open, freed when its holder closes it or dies, never inherited by child
// processes) and the refusal to seal over a "keys.json" that another writer
// replaced since it was loaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/vault/credential_vault.h"
#include "store/data_directory.h"
#include "store/key_store_opener.h"
#include "store/policy_loading.h"
#include "store/store_lock.h"
#include "tests/support/files.h"
#include "tests/support/swtpm.h"
#include "tests/support/temp_dir.h"
#include "tpm/policy_anchor.h"

extern char** environ;

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_file;

constexpr std::string_view kPolicyPin = "policy-pin-0001";

// A child process that holds `folder`'s lock until it is killed.
pid_t hold_lock_in_child(const fs::path& folder) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto lock = StoreLock::acquire(folder);
    const char answer = lock ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  const bool locked = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  ::close(ready[0]);
  if (!locked && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(StoreLock, OneHolderAtATimeUntilItLetsGoOrDies) {
  testing::TempDir dir;
  const std::string in_use = "the key store in " + dir.path().string() + " is in use by another process";
  auto refused = [&] {
    auto second = StoreLock::acquire(dir.path());
    return !second && second.error() == StoreError::other(in_use);
  };

  {
    // Another open store of this very process counts as another writer too.
    auto first = StoreLock::acquire(dir.path());
    ASSERT_TRUE(first) << format_store_error(first.error());
    EXPECT_TRUE(refused());
  }

  // Another process: refused while it holds the lock, free once it is killed.
  const pid_t holder = hold_lock_in_child(dir.path());
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(refused());
  kill_and_reap(holder);
  EXPECT_TRUE(StoreLock::acquire(dir.path()));

  // The lock file stays where it is: removing it would race a second opener.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / kStoreLockFileName));
}

TEST(StoreLock, ChildProcessesDoNotInheritIt) {
  testing::TempDir dir;
  auto lock = std::make_optional(StoreLock::acquire(dir.path()));
  ASSERT_TRUE(*lock);
  // A child started while the lock is held (as WebKit's processes are) ...
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // ... does not keep it once its holder lets go.
  lock.reset();
  auto again = StoreLock::acquire(dir.path());
  EXPECT_TRUE(again) << format_store_error(again.error());
  kill_and_reap(child);
}

TEST(StoreLock, ALockPathThatIsNoRegularFileIsRefusedWithItsName) {
  testing::TempDir dir;
  const fs::path path = dir.path() / kStoreLockFileName;
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directory(path); }, "io error: " + path.string() + ": Is a directory (os error 21)"},
      // Opened without O_NONBLOCK, a FIFO would hang the opener.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "io error: " + path.string() + " is not a regular file"},
      {"link", [&] { fs::create_symlink(dir.path() / "elsewhere", path); },
       "io error: " + path.string() + ": Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.make();
    auto lock = StoreLock::acquire(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(format_store_error(lock.error()), c.text);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
}

class StoreOpeningTest : public testing::SwtpmTest {
 protected:
  fs::path data_folder() { return home().data_home() / "Vorlind"; }
  fs::path metadata() { return data_folder() / "keys.json"; }
  fs::path provider_folder() { return home().data_home() / "io.vorlind.agent" / "tpm-keys"; }

  static std::shared_ptr<TpmKeyStore> open() {
    auto opened = open_tpm_key_store();
    EXPECT_TRUE(opened) << format_store_error(opened.error());
    return opened ? *opened : nullptr;
  }

  // As the shell's guard: lock, unlock with the policy PIN, act, lock.
  static StoreResult<KeyMeta> create(TpmKeyStore& store, std::string_view name) {
    store.lock_policy();
    if (auto unlocked = store.unlock_policy(SecretBuffer(kPolicyPin)); !unlocked) {
      return unexpected(std::move(unlocked).error());
    }
    CreateKeyRequest request;
    request.pin = SecretBuffer("key pin 1");
    auto created = store.create_key(name, request);
    store.lock_policy();
    return created;
  }

  static std::vector<std::string> names(TpmKeyStore& store) {
    std::vector<std::string> out;
    const auto keys = store.list_keys();  // the result must outlive the loop
    for (const KeyMeta& key : *keys) out.push_back(key.name);
    return out;
  }
};

TEST_F(StoreOpeningTest, ASecondOpenerIsRefusedUntilTheStoreIsClosed) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  const auto before = folder_snapshot(home().root());

  auto second = open_tpm_key_store();
  ASSERT_FALSE(second);
  EXPECT_EQ(debug_store_error(second.error()),
            "Other(\"the key store in " + data_folder().string() + " is in use by another process\")");
  EXPECT_EQ(folder_snapshot(home().root()), before);

  store.reset();
  EXPECT_TRUE(open());
}

// Two writers that both loaded the same "keys.json": the one that took no
// lock (an older build, say) seals a key first; the store's next seal would
// replace that file with its own list at the same epoch and lose the key. It
// is refused instead and changes nothing; once loaded again, both keys stay.
TEST_F(StoreOpeningTest, ASealNeverReplacesAFileAnotherWriterChanged) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_policy_pin(SecretBuffer(kPolicyPin)));
  ASSERT_TRUE(create(*store, "first"));

  {
    auto vault = platform::FileCredentialVault::open_default();
    ASSERT_TRUE(vault);
    auto anchor = std::make_shared<TpmPolicyAnchor>(std::make_shared<platform::FileCredentialVault>(*vault));
    TpmKeyStore unlocked_writer(metadata(), anchor);
    ASSERT_TRUE(load_policy(unlocked_writer));
    auto other = create(unlocked_writer, "other writer's");
    ASSERT_TRUE(other) << format_store_error(other.error());
  }
  const std::string written_by_other = read_file(metadata());
  const auto keys_before = folder_snapshot(provider_folder());

  auto refused = create(*store, "third");
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_store_error(refused.error()),
            "refusing to replace " + metadata().string() + ": it changed on disk since it was loaded");
  EXPECT_EQ(read_file(metadata()), written_by_other);
  EXPECT_EQ(folder_snapshot(provider_folder()), keys_before) << "the refused key's TPM key is gone again";
  EXPECT_EQ(names(*store), (std::vector<std::string>{"first"}));

  ASSERT_TRUE(store->retry_policy_load());
  ASSERT_TRUE(create(*store, "third"));
  EXPECT_EQ(names(*store), (std::vector<std::string>{"first", "other writer's", "third"}));
  store.reset();
  EXPECT_EQ(names(*open()), (std::vector<std::string>{"first", "other writer's", "third"}));
}

}  // namespace
}  // namespace vorlind
