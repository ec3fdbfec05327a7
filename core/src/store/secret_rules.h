#pragma once
// The length rules for PINs and the key-name rule.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/store_error.h"
#include "util/secret_buffer.h"

namespace vorlind {

struct SecretRule {
  std::string_view label;
  std::size_t min_chars;  // in Unicode scalar values
  std::size_t max_bytes;  // in UTF-8 bytes
};
inline constexpr SecretRule kKeyPinRule{"PIN", 4, 128};
inline constexpr SecretRule kPolicyPinRule{"policy PIN", 8, 128};

// Characters first ("<label> must be at least N characters"), then bytes
// ("<label> must be at most N UTF-8 bytes"); both are Other errors. Nothing
// else is checked and nothing is trimmed. The secret is never copied.
StoreResult<void> check_secret_length(std::string_view secret, const SecretRule& rule);
StoreResult<void> check_secret_length(const SecretBuffer& secret, const SecretRule& rule);
// An absent secret is measured as the empty text.
StoreResult<void> check_secret_length(const std::optional<SecretBuffer>& secret, const SecretRule& rule);

inline constexpr std::size_t kMaxKeyNameChars = 64;

// Trims Unicode White_Space from both ends, then refuses, in this order, an
// empty name, more than 64 characters, and controls or direction marks
// (U+0000-001F, U+007F-009F, U+200E, U+200F, U+2028-202E, U+2066-2069,
// U+061C). Gives the trimmed name, which is what is stored and compared.
StoreResult<std::string> check_key_name(std::string_view name);

}  // namespace vorlind
