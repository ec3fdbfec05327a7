#pragma once
// The Unicode White_Space property and trimming by it (as Rust's str::trim).
#include <string_view>

namespace vorlind {

bool is_unicode_whitespace(char32_t code_point);
// Trims White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vorlind
