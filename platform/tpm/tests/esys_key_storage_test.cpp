// The real TPM layer against swtpm: key files, names, statuses and signatures.
#include "platform/tpm/esys_key_storage.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/tpm/esys_support.h"
#include "platform/tpm/key_file.h"
#include "tests/support/child_process.h"
#include "tests/support/openssl_verify.h"
#include "tests/support/swtpm.h"

namespace vorlind::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The test's user key name; RefusesOtherNamesBeforeTouchingFiles changes its case and length to
// get names the layer must refuse.
constexpr std::string_view kName = "vorlind-0123456789abcdef0123456789abcdef";

// A 32-byte authorization value whose byte i is seed + 7i + 1 (mod 256), with its last
// trailing_zeros bytes then set to zero. For example, seed 9 with two zeros gives 10, 17, 24, ...
// ending in 0, 0. Different seeds give different values, which the wrong-authorization tests rely
// on.
Bytes auth_bytes(std::uint8_t seed, std::size_t trailing_zeros = 0) {
  Bytes auth(32);
  for (std::size_t i = 0; i < auth.size(); ++i) auth[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  for (std::size_t i = 0; i < trailing_zeros; ++i) auth[31 - i] = 0;
  return auth;
}

// The 32-byte SHA-256 digest of the text. sign() passes it to sign_hash, while verifies() hands
// the plain text to the OpenSSL check.
Bytes sha256(std::string_view data) {
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

// The whole file read to the end of the stream as bytes, so that files can be compared byte for
// byte before and after an operation.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class EsysKeyStorageTest : public testing::SwtpmTest {
 protected:
  // The provider folder where the tests plant and inspect files. It must be the folder layer_
  // keeps its keys in, since the tests read key files from it and place FIFOs, folders and links
  // in it.
  fs::path folder() const { return home_root() / "data" / "io.vorlind.agent" / "tpm-keys"; }
  // home() is reached through const_cast so that the const folder() can use it.
  fs::path home_root() const { return const_cast<EsysKeyStorageTest*>(this)->home().root(); }

  // Opens a fresh provider handle and records a failure together with the layer's message.
  TpmProviderHandle provider() {
    auto opened = layer_.open_provider();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }

  // Creates, authorizes and finalizes the key in that order. A failing ASSERT returns only from
  // this helper, while gtest still marks the test as failed.
  void create_key(std::string_view name, const Bytes& auth) {
    auto p = provider();
    auto key = layer_.create_persisted_key(*p, name);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(layer_.set_usage_auth(**key, auth));
    auto done = layer_.finalize_key(**key);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Uses two calls: an empty buffer asks for the size, and the second call fills a buffer of that
  // size. A failed size query gives an empty vector.
  Bytes export_blob(TpmKeyObject& key, PublicBlobType type) {
    auto size = layer_.export_key(key, type, {});
    EXPECT_TRUE(size);
    if (!size) return {};
    Bytes blob(*size);
    auto written = layer_.export_key(key, type, blob);
    EXPECT_TRUE(written);
    return blob;
  }

  // Opens the key on a new provider, sets its authorization and signs with the same two-call
  // pattern. The signature is cut to the length the second call reports. Every failure passes the
  // layer's status up, so tests can check its code and text.
  TpmResult<Bytes> sign(std::string_view name, const Bytes& auth, const Bytes& digest) {
    auto p = provider();
    auto key = layer_.open_key(*p, name, kSilentFlag);
    if (!key) return unexpected(key.error());
    if (auto set = layer_.set_usage_auth(**key, auth); !set) return unexpected(set.error());
    auto size = layer_.sign_hash(**key, nullptr, digest, {}, kSilentFlag);
    if (!size) return unexpected(size.error());
    Bytes signature(*size);
    auto written = layer_.sign_hash(**key, nullptr, digest, signature, kSilentFlag);
    if (!written) return unexpected(written.error());
    signature.resize(*written);
    return signature;
  }

  // True only when the exported public key has 72 bytes and the signature 64. x is taken from blob
  // bytes 8..39 and y from 40..71, and r and s from the signature's two 32-byte halves. Any
  // failure to open or export gives false.
  bool verifies(std::string_view name, std::string_view data, const Bytes& signature) {
    auto p = provider();
    auto key = layer_.open_key(*p, name, kSilentFlag);
    if (!key) return false;
    Bytes blob = export_blob(**key, PublicBlobType::EccPublic);
    if (blob.size() != 72 || signature.size() != 64) return false;
    std::span<const std::uint8_t> b(blob), s(signature);
    Bytes message(data.begin(), data.end());
    return testing::openssl_verify_p256(b.subspan(8, 32), b.subspan(40, 32), message, s.subspan(0, 32),
                                        s.subspan(32, 32));
  }

  // The layer under test, built with its defaults; the unreachable-TPM test builds a second one
  // with an explicit TCTI string and folder.
  EsysKeyStorage layer_;
};

TEST_F(EsysKeyStorageTest, CreatedKeySignsAndOpenSslVerifies) {
  const Bytes auth = auth_bytes(1);
  create_key(kName, auth);

  auto p = provider();
  auto key = layer_.open_key(*p, kName, kSilentFlag);
  ASSERT_TRUE(key);
  Bytes blob = export_blob(**key, PublicBlobType::EccPublic);
  ASSERT_EQ(blob.size(), 72u);
  // The first four bytes, read little-endian, must equal kEccP256PublicMagic, and byte 4 must hold
  // 32, the coordinate length that verifies() reads.
  EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16 | static_cast<std::uint32_t>(blob[3]) << 24,
            kEccP256PublicMagic);
  EXPECT_EQ(blob[4], 32);
  // An ECC key has no RSA form.
  EXPECT_FALSE(layer_.export_key(**key, PublicBlobType::RsaPublic, {}));

  auto signature = sign(kName, auth, sha256("hello"));
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(verifies(kName, "hello", *signature));
  // Changing one letter of the message must make the same signature fail, so the true result above
  // is not vacuous.
  EXPECT_FALSE(verifies(kName, "hellO", *signature));
}

TEST_F(EsysKeyStorageTest, AuthWithTrailingZerosSignsAndEqualsItsStrippedForm) {
  // auth_bytes(9, 2) zeroes bytes 30 and 31, so the stripped form below holds only the first 30
  // bytes.
  const Bytes auth = auth_bytes(9, 2);
  create_key(kName, auth);
  auto signature = sign(kName, auth, sha256("x"));
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(verifies(kName, "x", *signature));
  // The TPM ignores trailing zeros, so the shorter value is the same secret.
  Bytes stripped(auth.begin(), auth.end() - 2);
  EXPECT_TRUE(sign(kName, stripped, sha256("x")));
}

TEST_F(EsysKeyStorageTest, WrongAuthIsRefusedWithTheTpmText) {
  create_key(kName, auth_bytes(1));
  // The key was created with seed 1 and is used with seed 2, which gives a different value.
  auto refused = sign(kName, auth_bytes(2), sha256("x"));
  ASSERT_FALSE(refused);
  // A wrong authorization must be told apart from a missing key.
  EXPECT_FALSE(refused.error().not_found());
  EXPECT_EQ(refused.error().code & 0xfffff0ff, 0x0000008eu);  // TPM_RC_AUTH_FAIL, any session
  EXPECT_NE(refused.error().message.find("authorization HMAC check failed"), std::string::npos);
}

TEST_F(EsysKeyStorageTest, MissingKeyIsNotFoundAndExistingNameCannotBeCreated) {
  auto p = provider();
  auto missing = layer_.open_key(*p, kName, kSilentFlag);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  create_key(kName, auth_bytes(1));
  // Creating over an existing name fails, and the failure is not reported as not-found.
  auto again = layer_.create_persisted_key(*p, kName);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().not_found());

  auto key = layer_.open_key(*p, kName, kSilentFlag);
  ASSERT_TRUE(key);
  // Deleting also removes the key file. A second delete through the same object reports not-found.
  ASSERT_TRUE(layer_.delete_key(**key));
  auto deleted_again = layer_.delete_key(**key);
  ASSERT_FALSE(deleted_again);
  EXPECT_TRUE(deleted_again.error().not_found());
  EXPECT_FALSE(fs::exists(folder() / std::string(kName)));

  // A FIFO at a key's name is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((folder() / std::string(kName)).c_str(), 0600), 0);
  // The message below is the text KeyFolder::read gives when read_regular_file finds no regular
  // file.
  auto fifo = layer_.open_key(*p, kName, kSilentFlag);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().damaged());
  EXPECT_EQ(fifo.error().message, "not a regular file");
  // The FIFO is removed so that nothing unusual stays in the folder.
  fs::remove(folder() / std::string(kName));
}

TEST_F(EsysKeyStorageTest, RefusesOtherNamesBeforeTouchingFiles) {
  create_key(kName, auth_bytes(1));
  // A valid key file placed where a path-like name would reach.
  const Bytes file = read_file(folder() / std::string(kName));
  // The same key bytes go to "x" beside the provider folder, where "../x" would lead, and to
  // "VORLIND-X" inside it, so a refusal cannot come from a missing file.
  for (const fs::path& target : {folder().parent_path() / "x", folder() / "VORLIND-X"}) {
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                  static_cast<std::streamsize>(file.size()));
  }
  auto p = provider();
  // Each name breaks the form in its own way: a path out of the folder, uppercase, uppercase hex
  // digits, one hex digit short, empty, and a trailing "/..".
  for (std::string_view name : {"../x", "VORLIND-X", "vorlind-0123456789ABCDEF0123456789abcdef",
                                "vorlind-0123456789abcdef0123456789abcde", "", "vorlind-policy-v3/.."}) {
    SCOPED_TRACE(std::string(name));
    auto opened = layer_.open_key(*p, name, 0);
    ASSERT_FALSE(opened);
    // The refusal must not be not-found: both planted files exist, so the name check has to answer
    // before any lookup.
    EXPECT_FALSE(opened.error().not_found());
    EXPECT_FALSE(layer_.create_persisted_key(*p, name));
  }
  // The file outside the folder stays byte for byte the same, so no create wrote through the
  // path-like name.
  EXPECT_EQ(read_file(folder().parent_path() / "x"), file);
}

// A key set aside leaves the provider (not enumerated, not opened, its name
// free again) but stays whole: moved back by hand it signs with its old
// authorization. A second key of the same name set aside later never
// replaces the first.
TEST_F(EsysKeyStorageTest, SetAsideKeysLeaveTheProviderWholeAndNeverReplaceEachOther) {
  // The folder that kSetAsideFolderName names inside the provider folder.
  const fs::path aside = folder() / "set-aside";
  const std::string name(kName);
  auto p = provider();
  std::vector<Bytes> files;
  // Three keys of one name are set aside in turn. Creating the key again works only because each
  // set-aside frees the name.
  for (std::uint8_t seed : {1, 2, 3}) {
    create_key(kName, auth_bytes(seed));
    files.push_back(read_file(folder() / name));
    auto moved = layer_.set_aside_key(*p, kName);
    ASSERT_TRUE(moved) << moved.error().message;
    // Seed 1 keeps the plain name, seed 2 gets ".1" and seed 3 gets ".2", the order in which
    // KeyFolder::set_aside tries its targets.
    const std::string expected = seed == 1 ? name : name + "." + std::to_string(seed - 1);
    EXPECT_EQ(*moved, (aside / expected).string());
    // After each move the provider lists no keys, and opening the name reports not-found.
    EXPECT_TRUE(layer_.enumerate_keys(*p)->empty());
    auto opened = layer_.open_key(*p, kName, kSilentFlag);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().not_found());
  }
  // Each copy keeps the exact bytes of the key file it came from.
  EXPECT_EQ(read_file(aside / name), files[0]);
  EXPECT_EQ(read_file(aside / (name + ".1")), files[1]);
  EXPECT_EQ(read_file(aside / (name + ".2")), files[2]);
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  // The set-aside folder is made owner-only with mkdirat and mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With no file left under the name, another set-aside reports not-found.
  auto missing = layer_.set_aside_key(*p, kName);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  // Moving the ".1" copy back by hand makes it the seed 2 key again, so it must sign with
  // auth_bytes(2).
  fs::rename(aside / (name + ".1"), folder() / name);
  const Bytes digest = sha256("returned by hand");
  auto signature = sign(kName, auth_bytes(2), digest);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(verifies(kName, "returned by hand", *signature));
}

// Only user keys are set aside, and only into the provider's own folder:
// the policy key, names that would leave the folder, a folder in a key's
// place and a set-aside folder that is a link elsewhere are refused, and
// every file stays where it was.
TEST_F(EsysKeyStorageTest, SetAsideRefusesWhatIsNoUserKeyOrWouldLeaveTheFolder) {
  create_key(kName, auth_bytes(1));
  create_key(kPolicyKeyName, auth_bytes(2));
  const std::string name(kName);
  const Bytes key_file = read_file(folder() / name);
  std::ofstream(folder().parent_path() / "x") << "outside";
  auto p = provider();
  // The policy key has a valid layer name but is no user key. The other names fail the name form,
  // "set-aside" included, so the layer cannot be made to move its own folder.
  for (std::string_view refused : {std::string_view(kPolicyKeyName), std::string_view("../x"),
                                   std::string_view("set-aside"), std::string_view(""),
                                   std::string_view("vorlind-0123456789ABCDEF0123456789abcdef")}) {
    SCOPED_TRACE(std::string(refused));
    auto moved = layer_.set_aside_key(*p, refused);
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().not_found());
    // Every refusal is the name error, given before any file or folder is touched.
    EXPECT_EQ(moved.error().message, "invalid TPM key name");
  }
  EXPECT_TRUE(fs::exists(folder() / std::string(kPolicyKeyName)));
  EXPECT_TRUE(fs::exists(folder().parent_path() / "x"));
  // No refused call made the set-aside folder, since KeyFolder::set_aside checks the name before
  // mkdirat.
  EXPECT_FALSE(fs::exists(folder() / "set-aside"));

  // The set-aside folder is a link to another folder: nothing moves there.
  const fs::path elsewhere = home_root() / "elsewhere";
  fs::create_directories(elsewhere);
  // With a link in the set-aside folder's place, mkdirat meets an existing name and the O_NOFOLLOW
  // open of it fails.
  fs::create_directory_symlink(elsewhere, folder() / "set-aside");
  auto through_link = layer_.set_aside_key(*p, kName);
  ASSERT_FALSE(through_link);
  // The error names the set-aside path, where the opening stopped.
  EXPECT_EQ(through_link.error().path, (folder() / "set-aside").string());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read_file(folder() / name), key_file);
  fs::remove(folder() / "set-aside");

  // A folder in a key's place is no key file.
  const std::string other = "vorlind-fedcba9876543210fedcba9876543210";
  // A folder with a valid user key name is refused once fstatat finds no regular file, with the
  // same text as a malformed file, and it stays in place.
  fs::create_directory(folder() / other);
  auto not_a_file = layer_.set_aside_key(*p, other);
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().message, "malformed TPM key file");
  EXPECT_TRUE(fs::is_directory(folder() / other));
}

TEST_F(EsysKeyStorageTest, EnumerationListsRegularFilesAndAnEmptyProviderIsEmpty) {
  auto p = provider();
  // A provider with no keys yet lists nothing and does not fail.
  auto empty = layer_.enumerate_keys(*p);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  create_key(kName, auth_bytes(1));
  fs::create_directory(folder() / "vorlind-fedcba9876543210fedcba9876543210");
  // A regular file of any name is listed, but a folder with a valid key name is not: listing goes
  // by file type, not by name.
  std::ofstream(folder() / "other-app-key") << "x";
  auto names = layer_.enumerate_keys(*p);
  ASSERT_TRUE(names);
  // The names are sorted before comparing, because the folder gives them in directory order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"other-app-key", std::string(kName)}));
}

TEST_F(EsysKeyStorageTest, KeyFileHoldsNoPrivateKeyInTheClear) {
  create_key(kName, auth_bytes(1));
  const Bytes file = read_file(folder() / std::string(kName));
  // The file decodes as a key file, so the public point can be taken from it below.
  auto blobs = decode_key_file(file);
  ASSERT_TRUE(blobs);
  // The file is readable and writable by its owner only, the 0600 mode write_temporary opens it
  // with.
  EXPECT_EQ(fs::status(folder() / std::string(kName)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No PKCS #8 / SEC 1 structure: no ecPublicKey OID and no PEM text.
  const Bytes ec_oid = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  EXPECT_EQ(std::search(file.begin(), file.end(), ec_oid.begin(), ec_oid.end()), file.end());
  EXPECT_EQ(std::string(file.begin(), file.end()).find("PRIVATE KEY"), std::string::npos);

  // No raw scalar: no 32-byte window d of the file has d*G equal to the key.
  const auto& point = blobs->public_area.publicArea.unique.ecc;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* q = EC_POINT_new(group);
  EC_POINT* candidate = EC_POINT_new(group);
  BIGNUM* x = BN_bin2bn(point.x.buffer, point.x.size, nullptr);
  BIGNUM* y = BN_bin2bn(point.y.buffer, point.y.size, nullptr);
  ASSERT_EQ(EC_POINT_set_affine_coordinates(group, q, x, y, nullptr), 1);
  BIGNUM* d = BN_new();
  int matches = 0;
  // Each 32-byte window, read as a big-endian number d, is tried as the private scalar; a file of
  // N bytes gives N - 31 windows. A d with d*G equal to the public point would mean the scalar
  // sits in the file unwrapped.
  for (std::size_t i = 0; i + 32 <= file.size(); ++i) {
    BN_bin2bn(file.data() + i, 32, d);
    if (EC_POINT_mul(group, candidate, d, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_cmp(group, candidate, q, nullptr) == 0) {
      ++matches;
    }
  }
  EXPECT_EQ(matches, 0);
  BN_free(d);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(candidate);
  EC_POINT_free(q);
  EC_GROUP_free(group);
}

TEST_F(EsysKeyStorageTest, ConcurrentWritesOfOneNamePublishExactlyTheWinnersFile) {
  create_key(kName, auth_bytes(1));
  auto real = decode_key_file(read_file(folder() / std::string(kName)));
  ASSERT_TRUE(real);
  const KeyFolder keys(folder());
  // The file is removed so that each round starts with the name free for write_new.
  ASSERT_TRUE(keys.remove(kName));
  for (int round = 0; round < 30; ++round) {
    std::array<TpmKeyBlobs, 2> blobs{*real, *real};
    std::array<TpmResult<void>, 2> results;
    // The two copies differ only in their first private byte, 0x10 for slot 0 and 0x11 for slot 1,
    // so the stored file shows which write won.
    for (std::size_t i = 0; i < 2; ++i) blobs[i].private_area.buffer[0] = static_cast<std::uint8_t>(0x10 + i);
    std::thread other([&] { results[1] = keys.write_new(kName, blobs[1]); });
    results[0] = keys.write_new(kName, blobs[0]);
    other.join();
    // Exactly one write must succeed: link() in write_new refuses an existing name, and each
    // call's temporary name carries its own sequence number.
    ASSERT_NE(static_cast<bool>(results[0]), static_cast<bool>(results[1])) << "round " << round;
    const std::size_t winner = results[0] ? 0 : 1;
    auto stored = decode_key_file(read_file(folder() / std::string(kName)));
    ASSERT_TRUE(stored) << "round " << round;
    // The stored file is exactly the winner's, never the loser's and never a mix of the two.
    EXPECT_EQ(stored->private_area.buffer[0], 0x10 + winner) << "round " << round;
    // Frees the name for the next round.
    ASSERT_TRUE(keys.remove(kName));
  }
}

TEST_F(EsysKeyStorageTest, NoTpmReachableFailsToOpenWithThePlatformText) {
  // A TCTI pointing at port 1 on the loopback address, where nothing is expected to answer.
  // Opening must fail with a non-zero code and a message, and not as not-found.
  EsysKeyStorage unreachable(std::string("swtpm:host=127.0.0.1,port=1"), folder());
  auto opened = unreachable.open_provider();
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().not_found());
  EXPECT_NE(opened.error().code, 0u);
  EXPECT_FALSE(opened.error().message.empty());
}

TEST_F(EsysKeyStorageTest, TheFirstCandidateThatAnswersIsChosenAndKept) {
  // The simulator's TCTI string without its leading "name:" part, the configuration the swtpm
  // library takes.
  const std::string swtpm_conf = tpm().tcti().substr(tpm().tcti().find(':') + 1);
  const std::string no_device = (home_root() / "no-tpm-device").string();
  // Three candidates in order: a library that is not installed, the device library pointed at a
  // path that does not exist, and the simulator. Only the third can answer.
  esys::TctiChooser chooser({{"libtss2-tcti-vorlind-absent.so.0", ""},
                             {"libtss2-tcti-device.so.0", no_device},
                             {"libtss2-tcti-swtpm.so.0", swtpm_conf}});
  for (int round = 0; round < 2; ++round) {
    TSS2_TCTI_CONTEXT* context = nullptr;
    ASSERT_EQ(chooser.initialise(&context), TSS2_RC_SUCCESS);
    // Index 2 is chosen in both rounds, so the choice holds across initialisations.
    EXPECT_EQ(chooser.chosen(), std::optional<std::size_t>(2));
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Esys_Initialize(&esys, context, nullptr), TSS2_RC_SUCCESS);
    TPM2B_DIGEST* random = nullptr;
    // A GetRandom call shows that the chosen context really reaches a TPM.
    EXPECT_EQ(Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), TSS2_RC_SUCCESS);
    Esys_Free(random);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&context);
  }
  // What answered is a simulator, not this machine's TPM.
  ASSERT_TRUE(chooser.answered());
  EXPECT_FALSE(esys::is_machine_tpm(*chooser.answered()));

  // When it stops answering and nothing else does, the loader's own failure
  // with each candidate's reason; what answered last stays known.
  tpm().stop();
  TSS2_TCTI_CONTEXT* context = nullptr;
  std::vector<esys::TctiRefusal> refusals;
  EXPECT_EQ(chooser.initialise(&context, &refusals), TSS2_TCTI_RC_IO_ERROR);
  EXPECT_EQ(context, nullptr);
  // There is one refusal per candidate, in candidate order, each with its reason.
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0].reason, "not installed");
  EXPECT_EQ(refusals[1].what, no_device);
  EXPECT_EQ(refusals[1].reason, "No such file or directory");
  EXPECT_EQ(refusals[1].error_number, ENOENT);
  // Only the start of the simulator's reason is fixed; the text inside the parentheses varies.
  EXPECT_EQ(refusals[2].reason.rfind("did not answer (", 0), 0u) << refusals[2].reason;
  // chosen() still names the last candidate that answered.
  EXPECT_EQ(chooser.chosen(), std::optional<std::size_t>(2));
  // The simulator is started again for the rest of the test.
  restart_tpm();

  // Nothing ever answered: no choice.
  esys::TctiChooser nothing({{"libtss2-tcti-device.so.0", no_device}});
  EXPECT_EQ(nothing.initialise(&context), TSS2_TCTI_RC_IO_ERROR);
  EXPECT_EQ(context, nullptr);
  EXPECT_FALSE(nothing.chosen());
  EXPECT_FALSE(nothing.answered());
}

// swtpm has no resource manager: a killed process leaves its objects and
// sessions loaded, and with its few slots full every later operation would
// fail. The layer flushes such leftovers when the TPM reports full memory
// and tries once more, so a new process creates and signs without any
// outside flush.
TEST_F(EsysKeyStorageTest, LeftoversOfAKilledProcessDoNotBlockTheNextOne) {
  const std::string tcti = tpm().tcti();
  // The child fills the TPM's memory and then dies; the parent must still be able to create and
  // sign afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = esys::Connection::open(tcti);
    if (!connection) ::_exit(2);
    ESYS_CONTEXT* ctx = (*connection)->ctx();
    int objects = 0;
    // Storage primaries are created until the TPM refuses one, at most 16.
    for (; objects < 16; ++objects) {
      TPM2B_SENSITIVE_CREATE sensitive{};
      TPM2B_PUBLIC in_public = esys::storage_primary_template();
      TPM2B_DATA outside{};
      TPML_PCR_SELECTION pcrs{};
      ESYS_TR handle = ESYS_TR_NONE;
      if (Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                             &in_public, &outside, &pcrs, &handle, nullptr, nullptr, nullptr,
                             nullptr) != TSS2_RC_SUCCESS) {
        break;
      }
    }
    int sessions = 0;
    // Then HMAC sessions are started until the TPM refuses one, at most 128.
    for (; sessions < 128; ++sessions) {
      TPMT_SYM_DEF symmetric{};
      symmetric.algorithm = TPM2_ALG_NULL;
      ESYS_TR session = ESYS_TR_NONE;
      if (Esys_StartAuthSession(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session) != TSS2_RC_SUCCESS) {
        break;
      }
    }
    // Both kinds of memory are full now; die without flushing anything.
    if (objects == 0 || objects == 16 || sessions == 0 || sessions == 128) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts. Exit 2 means no connection, and exit 3 means a limit was never
  // reached, so the memory was not full.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  // The killed process's objects and sessions are still in the TPM when the test's own work
  // starts.
  ASSERT_FALSE(tpm().transient_handles().empty());
  ASSERT_FALSE(tpm().session_handles().empty());

  const Bytes auth = auth_bytes(7);
  create_key(kName, auth);
  auto signature = sign(kName, auth, sha256("after a crash"));
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(verifies(kName, "after a crash", *signature));
}

// Without a resource manager the TPM also keeps what other programs leave:
// sessions that programs saved and never loaded again (tpm2_startauthsession
// saves one and ends) take every session handle, so no session can start
// ("out of session handles"), and an object that another program loaded stays
// loaded while it goes on using it by its handle. Creating and signing still
// succeed, and that object is still there for its owner afterwards.
TEST_F(EsysKeyStorageTest, SavedSessionsOfOtherProgramsDoNotBlockAndTheirObjectsStay) {
  const std::string tcti = tpm().tcti();
  const std::map<std::string, std::string> tools_env{{"TPM2TOOLS_TCTI", tcti}};
  // tpm2_createprimary loads a primary and saves its context to this file; afterwards exactly one
  // transient object is loaded.
  const fs::path primary_context = home_root() / "primary.ctx";
  auto loaded = testing::run_program({"tpm2_createprimary", "-C", "o", "-c", primary_context.string()},
                                     {.env = tools_env});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  const auto objects = tpm().transient_handles();
  ASSERT_EQ(objects.size(), 1u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = esys::Connection::open(tcti);
    if (!connection) ::_exit(2);
    ESYS_CONTEXT* ctx = (*connection)->ctx();
    // Each session is started and its context saved, until the TPM refuses with
    // TPM2_RC_SESSION_HANDLES, with 1024 attempts at most.
    for (int started = 0; started < 1024; ++started) {
      TPMT_SYM_DEF symmetric{};
      symmetric.algorithm = TPM2_ALG_NULL;
      ESYS_TR session = ESYS_TR_NONE;
      const TSS2_RC rc = Esys_StartAuthSession(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                               ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256,
                                               &session);
      // The child exits 0 only when the handle limit is hit after at least one session; any other
      // refusal gives exit 3.
      if (rc != TSS2_RC_SUCCESS) ::_exit(rc == TPM2_RC_SESSION_HANDLES && started > 0 ? 0 : 3);
      TPMS_CONTEXT* saved = nullptr;
      if (Esys_ContextSave(ctx, session, &saved) != TSS2_RC_SUCCESS) ::_exit(4);
      Esys_Free(saved);
    }
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Counted now, to check at the end that exactly one saved session was given up.
  const auto saved_sessions = tpm().session_handles().size();
  auto blocked = testing::run_program({"tpm2_startauthsession", "-S", (home_root() / "s.ctx").string()},
                                      {.env = tools_env});
  // The tools cannot start a session, which shows that every session handle is taken.
  ASSERT_NE(blocked.exit_code, 0);
  ASSERT_NE(blocked.err.find("out of session handles"), std::string::npos) << blocked.err;

  const Bytes auth = auth_bytes(9);
  create_key(kName, auth);
  auto signature = sign(kName, auth, sha256("with every session handle taken"));
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(verifies(kName, "with every session handle taken", *signature));

  // The other program's object is still loaded and still answers by its handle.
  EXPECT_EQ(tpm().transient_handles(), objects);
  char handle[16];
  // The object's handle as 0x and eight hex digits, the form tpm2_readpublic -c takes.
  std::snprintf(handle, sizeof handle, "0x%08x", objects[0]);
  auto read = testing::run_program({"tpm2_readpublic", "-c", handle}, {.env = tools_env});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // One saved session was given up, no more.
  EXPECT_EQ(tpm().session_handles().size(), saved_sessions - 1);
  // Everything is flushed so that nothing loaded stays behind for later tests.
  tpm().flush_all();
}

// The TPM generator and the fallback each fill 16 bytes. The two draws must differ, and the first
// must not be all zero, which rules out an untouched buffer.
TEST_F(EsysKeyStorageTest, RandomBytesFromBothGenerators) {
  std::array<std::uint8_t, 16> a{}, b{};
  ASSERT_TRUE(layer_.random_bytes(a));
  ASSERT_TRUE(layer_.fallback_random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 16>{}));
}

}  // namespace
}  // namespace vorlind::platform
