#pragma once
// Loading an icon file (PNG, SVG, XPM, ... through gdk-pixbuf's loaders) as
// straight RGBA pixels at a fixed square size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vorlind::icons {

// Rows from top to bottom, four bytes per pixel: red, green, blue, alpha
// (not premultiplied).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The picture in `file`, stretched to fill `size` by `size` pixels (vector
// images are drawn at that size); nothing when the file cannot be read as an
// image.
std::optional<RgbaImage> load_icon_image(const std::filesystem::path& file, int size);

}  // namespace vorlind::icons
