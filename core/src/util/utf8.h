#pragma once
// UTF-8 validation, decoding and lossy conversion (invalid sequences become
// U+FFFD, one per maximal invalid subpart, as WHATWG and Rust do).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind {

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view bytes);
// The text itself when it is valid UTF-8, else utf8_lossy of it.
std::string into_valid_utf8(std::string text);
// Decodes text that may be invalid; invalid parts decode as U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);
// Number of Unicode scalar values (characters) in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace vorlind
