/*
 * Encodes an RgbaImage as PNG in memory with libpng's simplified API, in two passes: a call with
 * no buffer learns the byte count needed, and a second call writes into a buffer of that size.
 */
#include "platform/icons/png_encoder.h"

#include <png.h>

#include <cstring>

namespace vorlind::icons {

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::nullopt;
  }
  // libpng's simplified writer: no setjmp, non-interlaced, straight alpha for
  // 8-bit sRGB formats.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Row stride 0 means rows are packed, width*4 bytes apart.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr) || size == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  png_image_free(&png);
  // The second call leaves the bytes actually written in size.
  bytes.resize(size);
  return bytes;
}

}  // namespace vorlind::icons
