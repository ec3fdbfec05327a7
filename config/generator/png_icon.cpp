/*
 * Reads a PNG file whole into memory, decodes it with libpng's simplified API and checks that its
 * size is exactly the one asked for. It returns straight 8-bit RGBA rows from the top, in a buffer
 * of width x height x 4 bytes. Each failure is a GeneratorError naming the display name.
 */
#include "png_icon.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "generator_error.h"

namespace vorlind::contextgen {

DecodedImage decode_png_rgba(const std::filesystem::path& file, const std::string& display_name,
                             std::uint32_t width, std::uint32_t height) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw GeneratorError(display_name + ": cannot be read");
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  png_image image;
  // The simplified API needs a zeroed png_image with its version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    throw GeneratorError(display_name + ": not a PNG picture (" + image.message + ")");
  // Past begin_read, libpng holds its own state, so it is freed before this throw.
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    throw GeneratorError(display_name + ": is " + std::to_string(image.width) + "x" +
                         std::to_string(image.height) + " pixels, expected " + std::to_string(width) +
                         "x" + std::to_string(height));
  }
  // Straight (not premultiplied) RGBA, 8 bits a channel, in the file's
  // colour space: the bytes are handed to the window system as they are.
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format set just above; for a 16x16 icon in RGBA it is 16 x 16 x
  // 4 = 1024 bytes.
  DecodedImage decoded{width, height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 lets libpng use the packed stride, so rows follow each other with no
  // padding.
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
    throw GeneratorError(display_name + ": cannot be decoded (" + image.message + ")");
  return decoded;
}

}  // namespace vorlind::contextgen
