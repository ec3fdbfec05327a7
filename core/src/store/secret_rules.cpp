/*
 * Applies the PIN length rules and the key-name rule declared in the header. The three
 * check_secret_length overloads all end in the string_view one, which measures the lower bound in
 * decoded characters and the upper bound in raw bytes. check_key_name trims first, then counts,
 * then checks the encoding and scans each decoded character for controls and direction marks.
 */
#include "store/secret_rules.h"

#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {

namespace {

// C0 controls, DEL and C1 controls, LRM and RLM, the line and paragraph separators with the
// embedding and override marks, the isolates, and the Arabic letter mark.
bool is_unsafe_name_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

}  // namespace

StoreResult<void> check_secret_length(std::string_view secret, const SecretRule& rule) {
  // Characters are checked before bytes, so "12" under kKeyPinRule fails with "PIN must be at
  // least 4 characters". Forty 4-byte characters pass this check but fail the next one (160 > 128
  // bytes).
  if (utf8_char_count(secret) < rule.min_chars) {
    return unexpected(StoreError::other(std::string(rule.label) + " must be at least " +
                                        std::to_string(rule.min_chars) + " characters"));
  }
  if (secret.size() > rule.max_bytes) {
    return unexpected(StoreError::other(std::string(rule.label) + " must be at most " +
                                        std::to_string(rule.max_bytes) + " UTF-8 bytes"));
  }
  return {};
}

StoreResult<void> check_secret_length(const SecretBuffer& secret, const SecretRule& rule) {
  return check_secret_length(secret.view(), rule);
}

StoreResult<void> check_secret_length(const std::optional<SecretBuffer>& secret, const SecretRule& rule) {
  return check_secret_length(secret ? secret->view() : std::string_view{}, rule);
}

StoreResult<std::string> check_key_name(std::string_view name) {
  // Names arrive as JSON text; anything that is not UTF-8 cannot be shown
  // safely, so it is refused like a control character.
  bool valid = is_valid_utf8(name);
  // Text that is not valid UTF-8 is left untrimmed, since it is refused below in any case.
  std::string_view trimmed = valid ? trim_unicode_whitespace(name) : name;
  if (trimmed.empty()) return unexpected(StoreError::other("key name is empty"));
  // An empty or over-long name reports that error before the invalid-UTF-8 refusal.
  if (utf8_char_count(trimmed) > kMaxKeyNameChars) {
    return unexpected(StoreError::other("key name must be at most 64 characters"));
  }
  if (!valid) return unexpected(StoreError::other("key name contains unsafe control characters"));
  for (char32_t c : decode_utf8(trimmed)) {
    if (is_unsafe_name_char(c)) return unexpected(StoreError::other("key name contains unsafe control characters"));
  }
  // The trimmed copy, so "  work  " is stored and compared as "work".
  return std::string(trimmed);
}

}  // namespace vorlind
