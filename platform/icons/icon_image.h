#pragma once
// Loading an icon file (PNG, SVG, XPM, ... through gdk-pixbuf's loaders) as
// straight RGBA pixels at a fixed square size.
#include <cstddef>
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

// Icon files and pictures larger than these are never decoded: a small file
// can hold a picture that takes gigabytes once decoded.
inline constexpr std::size_t kMaxIconFileBytes = 1 << 20;
inline constexpr int kMaxIconPixels = 1024;  // in width and in height

// The picture in `file`, stretched to fill `size` by `size` pixels (vector
// images are drawn at that size); nothing when the file cannot be read as an
// image. The file is read only when it is a regular file (opened without
// waiting, so a FIFO is refused at once) of at most kMaxIconFileBytes, and
// the picture is decoded only when its header gives at most kMaxIconPixels
// in each direction.
std::optional<RgbaImage> load_icon_image(const std::filesystem::path& file, int size);

}  // namespace vorlind::icons
