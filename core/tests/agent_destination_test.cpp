// Sign-data classification, destination checks and session-bind verification.
#include "agent/destination.h"

#include <gtest/gtest.h>

#include "sshwire/blobs.h"
#include "tests/support/agent_client.h"

namespace vorlind {
namespace {

using testing::ByteVector;
using testing::TestHostKey;

// Copies the characters of a text into a byte vector, so that literals can serve as sign data.
ByteVector bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// The payload after the extension name.
ByteVector bind_payload(const ByteVector& host_key, const ByteVector& session_id, const ByteVector& signature,
                        std::uint8_t forwarding) {
  // The full request body starts with a 1-byte message number, a 4-byte length and the 24-byte
  // extension name; dropping those leaves the payload that verify_session_bind parses.
  ByteVector body = testing::session_bind_request(host_key, session_id, signature, forwarding);
  return ByteVector(body.begin() + 1 + 4 + 24, body.end());
}

// A bind that is valid when the host key's signature is over the session id itself.
ByteVector good_bind(const TestHostKey& key, const ByteVector& session_id, std::uint8_t forwarding = 0) {
  return bind_payload(key.public_blob(), session_id, key.sign(session_id), forwarding);
}

// SSHSIG data is the magic "SSHSIG" followed by a length-prefixed namespace string.
TEST(ClassifySignData, RecognisesSshSigUserAuthAndTheRest) {
  ByteVector sshsig = bytes("SSHSIG");
  testing::put_string(sshsig, std::string("file"));
  auto info = classify_sign_data(sshsig);
  ASSERT_TRUE(std::holds_alternative<SignDataInfo::SshSig>(info.kind));
  EXPECT_EQ(std::get<SignDataInfo::SshSig>(info.kind).sig_namespace, "file");

  // After the magic come only three zero bytes, which is too short for the 4-byte length, so the
  // data still counts as SSHSIG but has no namespace.
  info = classify_sign_data(bytes(std::string_view("SSHSIG\0\0\0", 9)));
  ASSERT_TRUE(std::holds_alternative<SignDataInfo::SshSig>(info.kind));
  EXPECT_EQ(std::get<SignDataInfo::SshSig>(info.kind).sig_namespace, std::nullopt);

  EXPECT_TRUE(std::holds_alternative<SignDataInfo::Unrecognized>(classify_sign_data(bytes("abc")).kind));

  ByteVector session_id(32, 0xab);
  info = classify_sign_data(testing::userauth_data(session_id, "git"));
  ASSERT_TRUE(std::holds_alternative<SignDataInfo::UserAuth>(info.kind));
  const auto& auth = std::get<SignDataInfo::UserAuth>(info.kind);
  EXPECT_EQ(auth.user, "git");
  EXPECT_EQ(auth.service, "ssh-connection");
  EXPECT_EQ(auth.method, "publickey");
  // The session label is the first 6 bytes of the SHA-256 of the session id as 12 hex digits; the
  // buffer is 13 bytes to hold snprintf's terminating NUL.
  auto digest = sha256(session_id);
  char expected[13];
  std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3],
                digest[4], digest[5]);
  EXPECT_EQ(auth.session, expected);
  // classify_sign_data does not set a destination; check_destination fills it in later, in the
  // tests further down.
  EXPECT_EQ(auth.destination, std::nullopt);

  // A user name that is not UTF-8, and a wrong message number.
  EXPECT_TRUE(std::holds_alternative<SignDataInfo::Unrecognized>(
      classify_sign_data(testing::userauth_data(session_id, "\xff")).kind));
  ByteVector wrong = testing::userauth_data(session_id);
  // The userauth data begins with the 4-byte length and the 32-byte session id, so index 36 is the
  // message number; changing it makes the data unrecognised.
  wrong[4 + 32] = 51;
  EXPECT_TRUE(std::holds_alternative<SignDataInfo::Unrecognized>(classify_sign_data(wrong).kind));
}

TEST(VerifySessionBind, AcceptsEd25519AndP256BindsAndRefusesBadOnes) {
  TestHostKey ed25519(TestHostKey::Type::Ed25519);
  TestHostKey p256(TestHostKey::Type::EcdsaP256);
  TestHostKey rsa(TestHostKey::Type::Rsa);
  TestHostKey other(TestHostKey::Type::Ed25519);
  const ByteVector sid(32, 7);

  // A valid bind with one extra byte after the is_forwarding flag.
  ByteVector trailing = good_bind(ed25519, sid);
  trailing.push_back(0);
  // The signature is made by a different key than the host key in the bind, so it cannot verify.
  ByteVector forged = bind_payload(ed25519.public_blob(), sid, other.sign(sid), 0);
  struct Case {
    const char* name;
    ByteVector payload;
  } refused[] = {
      {"forged signature", forged},
      {"rsa host key", good_bind(rsa, sid)},
      {"is_forwarding 2", good_bind(ed25519, sid, 2)},
      {"byte after is_forwarding", trailing},
      {"truncated", ByteVector(forged.begin(), forged.begin() + 20)},
      {"empty", {}},
  };
  // A refused bind returns false and leaves the bind list exactly as it was, here empty.
  for (const auto& c : refused) {
    std::vector<SessionBind> binds;
    EXPECT_FALSE(verify_session_bind(binds, c.payload)) << c.name;
    EXPECT_TRUE(binds.empty()) << c.name;
  }

  for (const TestHostKey* key : {&ed25519, &p256}) {
    std::vector<SessionBind> binds;
    ASSERT_TRUE(verify_session_bind(binds, good_bind(*key, sid)));
    ASSERT_EQ(binds.size(), 1u);
    // For these keys the bind records the host key's own fingerprint in both fingerprint fields.
    EXPECT_EQ(binds[0].host_key_fingerprint, ssh_fingerprint(key->public_blob()));
    EXPECT_EQ(binds[0].key_fingerprint, ssh_fingerprint(key->public_blob()));
    EXPECT_FALSE(binds[0].forwarded);
    // A connection bound for an authentication takes no further binding.
    EXPECT_FALSE(verify_session_bind(binds, good_bind(*key, ByteVector(32, 8), 1)));
    EXPECT_EQ(binds.size(), 1u);
  }
}

// Forwarded binds are accepted for up to 32 distinct session ids; a 33rd is refused, and after
// dropping one (size 31) a session id still in the list is refused as a repeat.
TEST(VerifySessionBind, ForwardedBindsUpTo32WithDistinctSessions) {
  TestHostKey key(TestHostKey::Type::Ed25519);
  std::vector<SessionBind> binds;
  for (std::uint8_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(verify_session_bind(binds, good_bind(key, ByteVector(32, i), 1))) << int(i);
  }
  EXPECT_FALSE(verify_session_bind(binds, good_bind(key, ByteVector(32, 200), 1)));
  binds.pop_back();
  EXPECT_FALSE(verify_session_bind(binds, good_bind(key, ByteVector(32, 0), 1)));  // repeated session id
  EXPECT_EQ(binds.size(), 31u);
}

class CheckDestinationTest : public ::testing::Test {
 protected:
  // Builds key metadata with a fixed id, the given destination mode and the given pinned
  // fingerprints.
  KeyMeta key(DestinationMode mode, std::vector<std::string> pinned = {}) {
    KeyMeta meta;
    meta.id = "vorlind-00000000000000000000000000000001";
    meta.destination_mode = mode;
    meta.pinned_host_keys = std::move(pinned);
    return meta;
  }
  // Uses distinct default host and key fingerprints, so that a test can pin either one and see
  // which of them check_destination accepts.
  SessionBind bind(const ByteVector& sid, bool forwarded, std::string host_fpr = "SHA256:host",
                   std::string key_fpr = "SHA256:plain") {
    return SessionBind{std::move(host_fpr), std::move(key_fpr), sid, forwarded};
  }
  const ByteVector sid_ = ByteVector(32, 1);
  const ByteVector other_sid_ = ByteVector(32, 2);
};

// The rows show the rules. A forwarded bind refuses strict keys. A strict key signs SSHSIG without
// binds, but userauth only with a matching non-forwarded bind whose host or key fingerprint is
// pinned, and unrecognised data never. Advisory keys always sign. A match labels the destination,
// with " (forwarded)" for forwarded binds.
TEST_F(CheckDestinationTest, FollowsTheRuleTable) {
  ByteVector sshsig = bytes("SSHSIG");
  testing::put_string(sshsig, std::string("git"));
  const ByteVector auth = testing::userauth_data(sid_);
  const ByteVector short_data = bytes("ab");
  const auto strict = DestinationMode::Strict;
  const auto advisory = DestinationMode::Advisory;
  struct Case {
    const char* name;
    KeyMeta key;
    std::vector<SessionBind> binds;
    ByteVector data;
    bool allowed;
    std::optional<std::string> destination;  // for UserAuth data
  } cases[] = {
      {"strict, forwarded bind, sshsig", key(strict, {"SHA256:host"}), {bind(other_sid_, true)}, sshsig, false, {}},
      {"strict, forwarded matching bind", key(strict, {"SHA256:host"}), {bind(sid_, true)}, auth, false, {}},
      {"strict, no binds, sshsig", key(strict), {}, sshsig, true, {}},
      {"advisory, forwarded bind, sshsig", key(advisory), {bind(sid_, true)}, sshsig, true, {}},
      {"advisory, no match", key(advisory), {bind(other_sid_, false)}, auth, true, {}},
      {"advisory, short data", key(advisory), {bind(sid_, false)}, short_data, true, {}},
      {"strict, no match", key(strict, {"SHA256:host"}), {bind(other_sid_, false)}, auth, false, {}},
      {"strict, short data", key(strict, {"SHA256:host"}), {}, short_data, false, {}},
      {"advisory, match", key(advisory), {bind(sid_, false)}, auth, true, "SHA256:host"},
      {"advisory, forwarded match", key(advisory), {bind(sid_, true)}, auth, true, "SHA256:host (forwarded)"},
      {"strict, pinned host key", key(strict, {"SHA256:host"}), {bind(sid_, false)}, auth, true, "SHA256:host"},
      {"strict, pinned plain key", key(strict, {"SHA256:plain"}), {bind(sid_, false)}, auth, true, "SHA256:host"},
      {"strict, not pinned", key(strict, {"SHA256:else"}), {bind(sid_, false)}, auth, false, "SHA256:host"},
      {"strict, nothing pinned", key(strict), {bind(sid_, false)}, auth, false, "SHA256:host"},
  };
  for (auto& c : cases) {
    // check_destination can write the UserAuth destination into info, so info is built here and
    // read again after the call.
    SignDataInfo info = classify_sign_data(c.data);
    EXPECT_EQ(check_destination(c.binds, c.key, c.data, info), c.allowed) << c.name;
    if (auto* user_auth = std::get_if<SignDataInfo::UserAuth>(&info.kind)) {
      EXPECT_EQ(user_auth->destination, c.destination) << c.name;
    }
  }
}

// The data opens with the bound session id but ends with byte 99 instead of userauth content. It
// stays unrecognised: the advisory key may sign, but no destination label is added.
TEST_F(CheckDestinationTest, UnrecognizedDataWithAMatchIsNotLabelled) {
  ByteVector data;
  testing::put_string(data, sid_);
  data.push_back(99);
  SignDataInfo info = classify_sign_data(data);
  ASSERT_TRUE(std::holds_alternative<SignDataInfo::Unrecognized>(info.kind));
  EXPECT_TRUE(check_destination({bind(sid_, false)}, key(DestinationMode::Advisory), data, info));
  EXPECT_TRUE(std::holds_alternative<SignDataInfo::Unrecognized>(info.kind));
}

}  // namespace
}  // namespace vorlind
