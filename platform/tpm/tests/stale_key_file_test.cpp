// Key files left behind by a cleared TPM: told apart from live keys and from
// passing TPM failures, and replaceable by a new key of the same name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/tpm/esys_key_storage.h"
#include "tests/support/swtpm.h"

namespace vorlind::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::string_view kUserKey = "vorlind-0123456789abcdef0123456789abcdef";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class StaleKeyFileTest : public testing::SwtpmTest {
 protected:
  fs::path folder() { return home().root() / "data" / "io.vorlind.agent" / "tpm-keys"; }

  TpmProviderHandle provider() {
    auto opened = layer_.open_provider();
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  TpmResult<void> create_key(std::string_view name) {
    auto p = provider();
    auto key = layer_.create_persisted_key(*p, name);
    if (!key) return unexpected(key.error());
    const Bytes auth(32, 0x5a);
    if (auto set = layer_.set_usage_auth(**key, auth); !set) return set;
    return layer_.finalize_key(**key);
  }

  TpmResult<void> binding(std::string_view name) {
    auto p = provider();
    auto key = layer_.open_key(*p, name, 0);
    if (!key) return unexpected(key.error());
    return layer_.check_key_binding(**key);
  }

  bool signs(std::string_view name) {
    auto p = provider();
    auto key = layer_.open_key(*p, name, kSilentFlag);
    if (!key) return false;
    const Bytes auth(32, 0x5a), digest(32, 0x11);
    Bytes signature(64);
    return layer_.set_usage_auth(**key, auth) && layer_.sign_hash(**key, nullptr, digest, signature, kSilentFlag);
  }

  EsysKeyStorage layer_;
};

TEST_F(StaleKeyFileTest, KeyOfAClearedTpmIsNotFoundAndIsReplacedByANewKey) {
  for (std::string_view name : {kPolicyKeyName, kUserKey}) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(create_key(name));
    ASSERT_TRUE(binding(name));
  }
  restart_tpm_fresh();

  for (std::string_view name : {kPolicyKeyName, kUserKey}) {
    SCOPED_TRACE(std::string(name));
    const Bytes stale = read_file(folder() / std::string(name));
    // Opening only reads the file; the binding check is what tells.
    auto p = provider();
    ASSERT_TRUE(layer_.open_key(*p, name, 0));
    auto bound = binding(name);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().not_found()) << bound.error().code << " " << bound.error().message;
    EXPECT_FALSE(signs(name));

    auto created = create_key(name);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_NE(read_file(folder() / std::string(name)), stale);
    EXPECT_TRUE(binding(name));
    EXPECT_TRUE(signs(name));
    // A key that loads here keeps its name taken.
    auto again = create_key(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(EEXIST));
  }
  // Only the two key files: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
}

TEST_F(StaleKeyFileTest, UnreachableTpmOrUnreadableFileIsNeverTakenForStale) {
  ASSERT_TRUE(create_key(kUserKey));
  const Bytes live = read_file(folder() / std::string(kUserKey));
  auto p = provider();
  auto key = layer_.open_key(*p, kUserKey, kSilentFlag);
  ASSERT_TRUE(key);

  tpm().stop();
  auto bound = layer_.check_key_binding(**key);
  auto created = layer_.create_persisted_key(*p, kUserKey);
  restart_tpm();
  ASSERT_FALSE(bound);
  EXPECT_FALSE(bound.error().not_found());
  ASSERT_FALSE(created);
  EXPECT_FALSE(created.error().not_found());
  EXPECT_EQ(read_file(folder() / std::string(kUserKey)), live);

  // A malformed file at the name: the name stays taken.
  std::ofstream(folder() / std::string(kPolicyKeyName), std::ios::binary) << "not a key file";
  auto over_garbage = create_key(kPolicyKeyName);
  ASSERT_FALSE(over_garbage);
  EXPECT_EQ(over_garbage.error().code, static_cast<std::uint32_t>(EEXIST));
}

}  // namespace
}  // namespace vorlind::platform
