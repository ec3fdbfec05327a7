// PIN length rules and the key-name rule at their boundaries.
#include <gtest/gtest.h>

#include "store/secret_rules.h"

namespace vorlind {
namespace {

// Concatenates n copies of unit, which builds inputs at exact character or byte counts.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Turns a result into "ok" or its error text, so one expected string covers both outcomes.
std::string outcome(const StoreResult<void>& r) { return r.ok() ? "ok" : format_store_error(r.error()); }

// The minimum is counted in characters and the maximum in UTF-8 bytes. Three 4-byte characters are
// 12 bytes but only 3 characters, so they fail the 4-character minimum. Forty of them are 40
// characters but 160 bytes, so they fail the 128-byte maximum. Sixty-four 2-byte characters make
// exactly 128 bytes and pass, while 65 make 130 and fail.
TEST(SecretRules, CharactersBeforeBytes) {
  const std::string emoji = "\xF0\x9F\x94\x91";  // 4 bytes, 1 character
  struct Case {
    const char* name;
    std::string secret;
    SecretRule rule;
    std::string expected;
  };
  const Case cases[] = {
      {"3 characters", "123", kKeyPinRule, "PIN must be at least 4 characters"},
      {"4 characters", "1234", kKeyPinRule, "ok"},
      {"3 four-byte characters (12 bytes)", repeat(emoji, 3), kKeyPinRule, "PIN must be at least 4 characters"},
      {"40 four-byte characters (160 bytes)", repeat(emoji, 40), kKeyPinRule, "PIN must be at most 128 UTF-8 bytes"},
      {"128 one-byte characters", repeat("a", 128), kKeyPinRule, "ok"},
      {"129 one-byte characters", repeat("a", 129), kKeyPinRule, "PIN must be at most 128 UTF-8 bytes"},
      {"64 two-byte characters", repeat("\xC3\xA9", 64), kKeyPinRule, "ok"},
      {"spaces count, no trimming", "  a ", kKeyPinRule, "ok"},
      {"8-character policy PIN", "12345678", kPolicyPinRule, "ok"},
      {"7-character policy PIN", "1234567", kPolicyPinRule, "policy PIN must be at least 8 characters"},
      {"policy PIN too long", repeat("\xC3\xA9", 65), kPolicyPinRule, "policy PIN must be at most 128 UTF-8 bytes"},
  };
  // The plain string and SecretBuffer overloads must give the same outcome for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_secret_length(c.secret, c.rule)), c.expected) << c.name;
    EXPECT_EQ(outcome(check_secret_length(SecretBuffer(std::string_view(c.secret)), c.rule)), c.expected) << c.name;
  }
  // An absent PIN is treated as too short and reported with the minimum-length text.
  auto absent = check_secret_length(std::optional<SecretBuffer>{}, kKeyPinRule);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), StoreError::other("PIN must be at least 4 characters"));
}

// Unicode white space is trimmed at both ends first, then the name is checked for being empty,
// then against 64 characters, then for control characters. That order is why 65 characters with a
// control report the length.
TEST(KeyNameRule, TrimsThenChecksInOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // the stored name, or the error text
    bool ok;
  };
  // Bidirectional controls, U+0085, DEL and an inner tab are all rejected, while U+200B is
  // allowed. Input that is not UTF-8 is reported with the control-character text.
  const Case cases[] = {
      {"trimmed", "  work laptop \t\n", "work laptop", true},
      {"unicode white space trimmed", "\xE3\x80\x80key\xC2\xA0", "key", true},
      {"spaces only", "   ", "key name is empty", false},
      {"empty", "", "key name is empty", false},
      {"64 characters", repeat("\xC3\xA9", 64), repeat("\xC3\xA9", 64), true},
      {"65 characters", repeat("a", 65), "key name must be at most 64 characters", false},
      {"65 characters with a control", repeat("a", 64) + "\x01", "key name must be at most 64 characters", false},
      {"U+202E", "evil\xE2\x80\xAEgpj", "key name contains unsafe control characters", false},
      {"U+061C", "a\xD8\x9C" "b", "key name contains unsafe control characters", false},
      {"U+2066", "a\xE2\x81\xA6" "b", "key name contains unsafe control characters", false},
      {"U+0085 inside", "a\xC2\x85" "b", "key name contains unsafe control characters", false},
      {"DEL", "a\x7F" "b", "key name contains unsafe control characters", false},
      {"tab inside", "a\tb", "key name contains unsafe control characters", false},
      {"U+200B is allowed", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", true},
      {"not UTF-8", "a\xFF" "b", "key name contains unsafe control characters", false},
  };
  for (const auto& c : cases) {
    auto r = check_key_name(c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    // On success the expected value is the stored trimmed name rather than the input.
    EXPECT_EQ(r.ok() ? r.value() : format_store_error(r.error()), c.expected) << c.name;
    if (!r.ok()) {
      // Every key-name refusal has the Other kind.
      EXPECT_EQ(r.error().kind(), StoreErrorKind::Other) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlind
