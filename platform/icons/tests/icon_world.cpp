/*
 * Implements the icon test helpers: solid-colour, noise and decompression-bomb PNGs written with
 * libpng, SVG text files, a PNG decoder that also reports the header's own fields, and IconWorld,
 * a temporary desktop. The IconWorld constructor lays out the folders, writes the hicolor index
 * and points HOME, the XDG variables and PATH into the temporary root. The add_* and set_* methods
 * then drop files where the lookup under test searches. PNGs are written to a temporary file and
 * renamed into place.
 */
#include "platform/icons/tests/icon_world.h"

#include <png.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "util/base64.h"

namespace vorlind::icons::testing {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces any old content. It throws when the flush fails,
// so a set-up that could not be written stops the test.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The buffer holds '#', six hex digits and the terminating NUL; kGrey gives "#808080". Alpha is
// left out.
std::string hex(Rgba colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

// The directory list matches the folders that hicolor() documents: Threshold folders at 32, a
// Fixed one at 48, and a scalable one accepting sizes 8 to 512.
constexpr const char* kHicolorIndex = R"([Icon Theme]
Name=Hicolor
Directories=32x32/apps,48x48/apps,scalable/apps,32x32/mimetypes,32x32/places

[32x32/apps]
Size=32
Context=Applications
Type=Threshold

[48x48/apps]
Size=48
Context=Applications
Type=Fixed

[scalable/apps]
Size=128
MinSize=8
MaxSize=512
Context=Applications
Type=Scalable

[32x32/mimetypes]
Size=32
Context=MimeTypes
Type=Threshold

[32x32/places]
Size=32
Context=Places
Type=Threshold
)";

}  // namespace

// gtest calls this to print an Rgba in failure messages. The int casts print the channels as
// numbers rather than as characters.
void PrintTo(const Rgba& colour, std::ostream* out) {
  *out << "rgba(" << int(colour.red) << ", " << int(colour.green) << ", " << int(colour.blue) << ", "
       << int(colour.alpha) << ")";
}

namespace {

// Writes 4 bytes per pixel, row after row, with libpng's simplified API.
void write_rgba_png(const fs::path& file, int width, int height, const std::vector<std::uint8_t>& pixels) {
  fs::create_directories(file.parent_path());
  png_image image;
  // The simplified API needs a zeroed png_image with only version, size and format set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // Write beside and rename, so a reader never sees half a file.
  fs::path temporary = file;
  temporary += ".tmp";
  // A row stride of 0 lets libpng work out the stride from the width and format.
  if (!png_image_write_to_file(&image, temporary.c_str(), 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot write " + file.string());
  }
  fs::rename(temporary, file);
}

}  // namespace

void write_png(const fs::path& file, int size, Rgba colour) { write_png(file, size, size, colour); }

// For each of width * height pixels the four channels are appended; a 32x32 picture is 1024
// pixels, or 4096 bytes.
void write_png(const fs::path& file, int width, int height, Rgba colour) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int i = 0; i < width * height; ++i) {
    pixels.insert(pixels.end(), {colour.red, colour.green, colour.blue, colour.alpha});
  }
  write_rgba_png(file, width, height, pixels);
}

// The fixed seed gives the same bytes on every run, so the file's size does not vary between runs.
void write_noise_png(const fs::path& file, int size) {
  std::mt19937 random(42);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  // Only the low byte of each 32-bit draw is kept.
  for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
  write_rgba_png(file, size, size, pixels);
}

// Written with libpng's full API, because the simplified one does not write 1-bit grey pictures.
void write_png_bomb(const fs::path& file, int width, int height) {
  fs::create_directories(file.parent_path());
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng longjmps back to this setjmp when any later call fails, so write errors land in this
  // branch as well.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    throw std::runtime_error("cannot write " + file.string());
  }
  png_init_io(png, out);
  png_set_compression_level(png, 9);
  // The picture is 1 bit per pixel, grey, and not interlaced.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One row of zero bits holds (width + 7) / 8 bytes; 20000 pixels take 2500 bytes per row.
  std::vector<png_byte> row(static_cast<std::size_t>((width + 7) / 8), 0);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + file.string());
}

// The new time is derived from the file's own time, not from the clock.
void touch_later(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1)); }

// Width, height and viewBox are all `size`, and one rect fills it with the colour.
void write_svg(const fs::path& file, int size, Rgba colour) {
  std::string n = std::to_string(size);
  write_text(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n +
                       "\" viewBox=\"0 0 " + n + " " + n + "\"><rect width=\"" + n + "\" height=\"" + n +
                       "\" fill=\"" + hex(colour) + "\"/></svg>\n");
}

Rgba DecodedPng::pixel(int x, int y) const {
  // The byte offset is (y * width + x) * 4. For (16, 16) at width 32 that is (16 * 32 + 16) * 4 =
  // 2112.
  std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba.at(at), rgba.at(at + 1), rgba.at(at + 2), rgba.at(at + 3)};
}

// The header fields are read from the raw bytes before libpng converts anything to RGBA, so a test
// can check the file's own form.
std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes is the smallest size that holds the 8-byte signature and a whole IHDR chunk: 4-byte
  // length, 4-byte type, 13 bytes of data and a 4-byte CRC. IHDR's type starts at byte 12.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  // Reads a big-endian 32-bit number, which is how PNG stores width and height, at offsets 16 and
  // 20.
  auto u32 = [&](std::size_t at) {
    return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 | int(bytes[at + 3]);
  };
  DecodedPng png;
  png.width = u32(16);
  png.height = u32(20);
  // Bit depth, colour type and interlace method sit at IHDR data bytes 24, 25 and 28.
  png.bit_depth = bytes[24];
  png.colour_type = bytes[25];
  png.interlace = bytes[28];
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The output format is set after the header has been read, so libpng converts any input to 8-bit
  // RGBA.
  image.format = PNG_FORMAT_RGBA;
  // With format RGBA this is width * height * 4 bytes.
  png.rgba.resize(PNG_IMAGE_SIZE(image));
  // The image is freed only on failure; a successful finish_read releases it itself.
  if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return png;
}

// Anything but a base64 PNG data URL, or base64 that fails to decode, gives nullopt.
std::optional<DecodedPng> decode_png_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  auto bytes = base64_decode(url.substr(kPrefix.size()));
  if (!bytes.ok()) return std::nullopt;
  return decode_png(*bytes);
}

// The folders are created first, then the hicolor index, then the environment variables that point
// the lookup into root().
IconWorld::IconWorld() {
  for (const char* sub : {"data", "data-home", "config", "config-dirs", "home", "bin"}) {
    fs::create_directories(root() / sub);
  }
  write_text(hicolor() / "index.theme", kHicolorIndex);
  env_.set("HOME", (root() / "home").string());
  env_.set("XDG_DATA_HOME", data_home().string());
  env_.set("XDG_DATA_DIRS", data_dir().string());
  env_.set("XDG_CONFIG_HOME", config_home().string());
  env_.set("XDG_CONFIG_DIRS", (root() / "config-dirs").string());
  const char* path = std::getenv("PATH");
  // bin() is put before the existing PATH so test programs are found first. When PATH is unset,
  // /usr/bin:/bin stands in for the rest.
  env_.set("PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

fs::path IconWorld::add_program(const std::string& name) const {
  fs::path file = bin() / name;
  write_text(file, "#!/bin/sh\nexit 0\n");
  // Owner rwx and group rx make the script executable, which is what the lookup tests for
  // programs.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return file;
}

// Writes the "[Desktop Entry]" group line and then `keys` verbatim, so callers supply each key's
// trailing newline.
void IconWorld::add_desktop_entry(const fs::path& data_folder, const std::string& relative_file,
                                  const std::string& keys) const {
  write_text(data_folder / "applications" / relative_file, "[Desktop Entry]\n" + keys);
}

// Writes the theme's index with Name, Inherits and a single 32x32/apps Applications folder, and
// returns the theme folder for pictures to go in.
fs::path IconWorld::add_theme(const std::string& name, const std::string& inherits) const {
  fs::path folder = data_dir() / "icons" / name;
  write_text(folder / "index.theme", "[Icon Theme]\nName=" + name + "\nInherits=" + inherits +
                                         "\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\nContext=Applications\n");
  return folder;
}

// Rewrites the whole settings.ini each time, so the last theme named wins.
void IconWorld::set_gtk_icon_theme(const std::string& name) const {
  write_text(config_home() / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-icon-theme-name=" + name + "\n");
}

}  // namespace vorlind::icons::testing
