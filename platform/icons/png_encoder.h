#pragma once
// PNG encoding of straight RGBA pixels.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/icons/icon_image.h"

namespace vorlind::icons {

// A PNG file of the image: 8 bits per channel, colour type 6 (RGBA), not
// interlaced. Nothing when the image is malformed or the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace vorlind::icons
