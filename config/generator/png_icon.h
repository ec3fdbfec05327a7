#pragma once
// Decodes the window icon (a PNG) to raw RGBA.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlind::contextgen {

struct DecodedImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
};

// Throws GeneratorError (naming `display_name`) when the file is not a PNG of
// exactly width x height pixels.
DecodedImage decode_png_rgba(const std::filesystem::path& file, const std::string& display_name,
                             std::uint32_t width, std::uint32_t height);

}  // namespace vorlind::contextgen
