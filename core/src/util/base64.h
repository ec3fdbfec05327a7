#pragma once
// Standard-alphabet base64 (A-Z a-z 0-9 + /). Decoding is strict: padding must
// be exactly where the encoder puts it (or absent, for the unpadded form), and
// a last character with nonzero leftover bits is refused.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vorlind {

enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding = Base64Padding::Padded);
std::string base64_encode(std::string_view bytes, Base64Padding padding = Base64Padding::Padded);

// On failure the error is the decoder's text, e.g. "Invalid symbol 45, offset 3.",
// "Invalid padding", "Invalid last symbol 66, offset 3." or "Invalid input length.".
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                             Base64Padding padding = Base64Padding::Padded);

}  // namespace vorlind
