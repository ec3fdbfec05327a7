// The page's key and policy records: key order, the public-key line's name
// rule (Unicode 17.0), created_at texts and the policy values' JSON forms.
#include <gtest/gtest.h>

#include "shell/name_chars.h"
#include "shell/reply_records.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

// A fully filled key that the tests copy and vary one field at a time; its 120'000'000 nanoseconds
// show up as ".120" in created_at.
KeyMeta sample_key() {
  KeyMeta meta;
  meta.id = "vorlind-0123456789abcdef0123456789abcdef";
  meta.name = "work laptop";
  meta.algorithm = "ecdsa-sha2-nistp256";
  meta.public_blob = {0, 0, 0, 3, 'a', 'b', 'c'};
  meta.created_at = UtcTimestamp{1'700'000'000, 120'000'000};
  meta.require_pin = true;
  meta.pin_kdf = PinKdfConfig{};
  meta.hosts = {"github.com", "*.example.org"};
  meta.destination_mode = DestinationMode::Strict;
  meta.pinned_host_keys = {"SHA256:abc"};
  return meta;
}

TEST(ReplyRecordsTest, KeyInfoHasItsTwelveKeysInOrder) {
  // Comparing dump() text fixes the order of the twelve keys and rules out any extra key.
  Json info = serialize_key_info(key_info_from_meta(sample_key()));
  EXPECT_EQ(info.dump(),
            R"({"id":"vorlind-0123456789abcdef0123456789abcdef","name":"work laptop",)"
            R"("algorithm":"ecdsa-sha2-nistp256","created_at":"2023-11-14T22:13:20.120+00:00",)"
            R"("require_hello":true,"require_pin":true,"legacy_pin_kdf":false,)"
            R"("fingerprint":"SHA256:0EtyplDOD4zkljMwpT7igycz0rrv//PB2OJWzKCW0SA",)"
            R"("public_key":"ecdsa-sha2-nistp256 AAAAA2FiYw== work-laptop@vorlind","hosts":["github.com","*.example.org"],)"
            R"("destination_mode":"strict","pinned_host_keys":["SHA256:abc"]})");
  // The "SHA256:" prefix is 7 characters, which leaves 43 after it.
  EXPECT_EQ(info["fingerprint"].get<std::string>().size(), 50u);
}

TEST(ReplyRecordsTest, LegacyPinKdfOnlyForPinKeysWithoutKdf) {
  struct Case {
    bool require_pin;
    bool has_kdf;
    bool legacy;
  };
  // Legacy only when require_pin is set and pin_kdf is empty; a key without a PIN is never legacy,
  // whatever its KDF.
  for (Case c : {Case{true, true, false}, Case{true, false, true}, Case{false, false, false}, Case{false, true, false}}) {
    KeyMeta meta = sample_key();
    meta.require_pin = c.require_pin;
    if (!c.has_kdf) meta.pin_kdf.reset();
    EXPECT_EQ(key_info_from_meta(meta).legacy_pin_kdf, c.legacy);
  }
  KeyMeta advisory = sample_key();
  advisory.destination_mode = DestinationMode::Advisory;
  EXPECT_EQ(key_info_from_meta(advisory).destination_mode, "advisory");
}

TEST(ReplyRecordsTest, CommentNameKeepsLettersAndDigitsOfEveryScript) {
  // Each character that is neither a letter nor a number becomes one "-", so two spaces give "--";
  // "." and "-" are kept, as "v1.2-rc" shows, and an emoji counts as a single character.
  const std::pair<const char*, const char*> cases[] = {
      {"work laptop", "work-laptop"},
      {"a  b", "a--b"},
      {"me_at@home", "me-at-home"},
      {"v1.2-rc", "v1.2-rc"},
      {"Crème brûlée", "Crème-brûlée"},
      {"Ключ", "Ключ"},
      {"鍵二", "鍵二"},
      {"x²³", "x²³"},         // superscript digits (No)
      {"Ⅻ", "Ⅻ"},             // Roman numeral (Nl)
      {"key😀", "key-"},      // one emoji, one "-"
      {"", ""},
      {"tab\there", "tab-here"},
      {"a/b:c", "a-b-c"},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(key_comment_name(name), expected) << name;
  KeyMeta empty = sample_key();
  empty.name = "";
  // An empty name leaves the part before "@vorlind" empty, right after the base64 field's space.
  EXPECT_TRUE(public_key_line(empty).ends_with("AAAAA2FiYw== @vorlind"));
}

TEST(ReplyRecordsTest, NameRuleUsesUnicode17Tables) {
  const std::pair<char32_t, bool> cases[] = {
      {0x10940, true},   // SIDETIC LETTER N01 (17.0)
      {0x11DB0, true},   // TOLONG SIKI LETTER I (17.0)
      {0x11DE0, true},   // TOLONG SIKI DIGIT ZERO (17.0, Nd)
      {0x16EA0, true},   // BERIA ERFE letter (17.0)
      {0x1E6C0, true},   // TAI YO letter (17.0)
      {0x10D40, true},   // GARAY DIGIT ZERO (16.0, Nd)
      {0x1CCF0, true},   // OUTLINED DIGIT ZERO (16.0, Nd)
      {0x1FAE9, false},  // an emoji of 16.0 (So)
      {0x0020, false},
      {0x005F, false},
      {0x2160, true},    // ROMAN NUMERAL ONE (Nl)
      {0x00B2, true},    // SUPERSCRIPT TWO (No)
      {0x0345, true},    // COMBINING YPOGEGRAMMENI: Alphabetic though a mark
      {0x0301, false},   // COMBINING ACUTE ACCENT: not Alphabetic
  };
  // Each code point is checked on its own and through key_comment_name on its UTF-8 form, so the
  // table and the renaming agree.
  for (auto [cp, keeps] : cases) {
    EXPECT_EQ(is_alphabetic_or_numeric(cp), keeps) << std::hex << static_cast<unsigned>(cp);
    std::string text;
    append_utf8(text, cp);
    EXPECT_EQ(key_comment_name(text), keeps ? text : "-") << std::hex << static_cast<unsigned>(cp);
  }
}

// No fraction for zero nanoseconds, else the fewest of 3, 6 or 9 digits that are exact:
// 123'456'000 gives .123456 and 1'500 gives .000001500; nanoseconds of 1'000'000'000 or more show
// second 60, so 1'250'000'000 gives 60.250; a five-digit year takes a "+".
TEST(ReplyRecordsTest, CreatedAtUsesThreeSixOrNineDigitsAndPlusZero) {
  const std::pair<UtcTimestamp, const char*> cases[] = {
      {{1'700'000'000, 0}, "2023-11-14T22:13:20+00:00"},
      {{1'700'000'000, 120'000'000}, "2023-11-14T22:13:20.120+00:00"},
      {{1'700'000'000, 123'456'000}, "2023-11-14T22:13:20.123456+00:00"},
      {{1'700'000'000, 1'500}, "2023-11-14T22:13:20.000001500+00:00"},
      {{1'483'228'799, 1'000'000'000}, "2016-12-31T23:59:60+00:00"},
      {{1'483'228'799, 1'250'000'000}, "2016-12-31T23:59:60.250+00:00"},
      {{-62'135'596'800 - 86'400, 0}, "0000-12-31T00:00:00+00:00"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00+00:00"},
  };
  for (auto [ts, text] : cases) EXPECT_EQ(key_created_at_text(ts), text);
}

TEST(ReplyRecordsTest, PolicyValuesCarryDetailOnlyWhereDefined) {
  // Only unavailable and quarantined carry a detail, which is kept even when it is empty.
  EXPECT_EQ(policy_status_json(PolicyStatus::verified()).dump(), R"({"status":"verified"})");
  EXPECT_EQ(policy_status_json(PolicyStatus::migration_required()).dump(), R"({"status":"migration-required"})");
  EXPECT_EQ(policy_status_json(PolicyStatus::unavailable("")).dump(), R"({"status":"unavailable","detail":""})");
  EXPECT_EQ(policy_status_json(PolicyStatus::quarantined("bad")).dump(), R"({"status":"quarantined","detail":"bad"})");
  for (auto kind : {PolicyAuthenticationKind::NotRequired, PolicyAuthenticationKind::ProviderManaged,
                    PolicyAuthenticationKind::SetupRequired, PolicyAuthenticationKind::ReenrollmentRequired,
                    PolicyAuthenticationKind::Locked, PolicyAuthenticationKind::Unlocked}) {
    Json json = policy_authentication_json(PolicyAuthentication::of(kind));
    // Each named kind answers a status alone, with no detail key.
    EXPECT_EQ(json.size(), 1u);
    EXPECT_EQ(json["status"], std::string(policy_authentication_text(kind)));
  }
  EXPECT_EQ(policy_authentication_json(PolicyAuthentication::unavailable("x")).dump(),
            R"({"status":"unavailable","detail":"x"})");
  Json object = Json::object();
  serialize_rollback_protection(object, "a", RollbackProtection::Supported);
  serialize_rollback_protection(object, "b", RollbackProtection::BestEffort);
  serialize_rollback_protection(object, "c", RollbackProtection::Unsupported);
  // A value outside the enum falls back to "unsupported".
  serialize_rollback_protection(object, "d", static_cast<RollbackProtection>(9));
  EXPECT_EQ(object.dump(), R"({"a":"supported","b":"best-effort","c":"unsupported","d":"unsupported"})");
}

// A pending-key entry has nine keys: the key info's twelve without id, created_at and public_key.
TEST(ReplyRecordsTest, PolicyStateListsPendingKeysWithNineKeys) {
  PolicyState state;
  state.state = PolicyStatus::migration_required();
  state.rollback_protection = RollbackProtection::BestEffort;
  state.authentication = PolicyAuthentication::of(PolicyAuthenticationKind::Unlocked);
  KeyMeta meta = sample_key();
  // Dropping the KDF on a PIN key makes legacy_pin_kdf true.
  meta.pin_kdf.reset();
  state.keys.push_back(policy_key_entry_from_meta(meta));
  Json json = serialize_policy_state(state);
  EXPECT_EQ(json.dump(), R"({"state":{"status":"migration-required"},"rollback_protection":"best-effort",)"
                         R"("authentication":{"status":"unlocked"},"keys":[{"name":"work laptop",)"
                         R"("algorithm":"ecdsa-sha2-nistp256","fingerprint":"SHA256:0EtyplDOD4zkljMwpT7igycz0rrv//PB2OJWzKCW0SA",)"
                         R"("require_hello":true,"require_pin":true,"legacy_pin_kdf":true,)"
                         R"("hosts":["github.com","*.example.org"],"destination_mode":"strict","pinned_host_keys":["SHA256:abc"]}],)"
                         R"("set_aside":[]})");
  EXPECT_EQ(json["keys"][0]["fingerprint"], serialize_key_info(key_info_from_meta(meta))["fingerprint"]);
  // Given an error Result, serialize_policy_state passes the error text through unchanged.
  auto error = serialize_policy_state(Result<PolicyState, std::string>(unexpected(std::string("failed"))));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "failed");
}

}  // namespace
}  // namespace vorlind::shell
