#pragma once
// Test helpers for icons: solid-colour PNG and SVG files, a PNG decoder, and a
// temporary desktop (XDG data and config folders with an hicolor theme, a bin
// folder on PATH) that the icon lookup reads instead of the machine's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorlind::icons::testing {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  bool operator==(const Rgba&) const = default;
};
void PrintTo(const Rgba& colour, std::ostream* out);

inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kYellow{255, 255, 0, 255};
inline constexpr Rgba kGrey{128, 128, 128, 255};
inline constexpr Rgba kMagenta{255, 0, 255, 255};

void write_png(const std::filesystem::path& file, int size, Rgba colour);
void write_png(const std::filesystem::path& file, int width, int height, Rgba colour);
// Pixels of random colours, which do not compress: about 4 * size * size bytes.
void write_noise_png(const std::filesystem::path& file, int size);
// A black picture of 1 bit per pixel, which compresses to almost nothing
// however large it is (20000 x 20000 pixels take about 50 KB), and takes
// 4 bytes per pixel once decoded.
void write_png_bomb(const std::filesystem::path& file, int width, int height);
void write_svg(const std::filesystem::path& file, int size, Rgba colour);
// Moves a file's or folder's modification time one second on, as a change
// to it would (without depending on the clock's granularity).
void touch_later(const std::filesystem::path& path);

struct DecodedPng {
  // From the IHDR chunk.
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  int interlace = -1;
  std::vector<std::uint8_t> rgba;  // the pixels, decoded to straight RGBA
  Rgba pixel(int x, int y) const;
};
std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes);
// The PNG inside a "data:image/png;base64," URL.
std::optional<DecodedPng> decode_png_data_url(std::string_view url);

class IconWorld {
 public:
  IconWorld();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return root() / "data"; }        // XDG_DATA_DIRS
  std::filesystem::path data_home() const { return root() / "data-home"; }  // XDG_DATA_HOME
  std::filesystem::path config_home() const { return root() / "config"; }   // XDG_CONFIG_HOME
  std::filesystem::path bin() const { return root() / "bin"; }              // first on PATH
  // hicolor folders: 32x32/apps, 48x48/apps, scalable/apps, 32x32/mimetypes, 32x32/places.
  std::filesystem::path hicolor() const { return data_dir() / "icons" / "hicolor"; }

  // An executable shell script in bin().
  std::filesystem::path add_program(const std::string& name) const;
  // `data_folder`/applications/`relative_file` holding "[Desktop Entry]" and `keys`.
  void add_desktop_entry(const std::filesystem::path& data_folder, const std::string& relative_file,
                         const std::string& keys) const;
  // A theme in data_dir()/icons with one 32x32/apps folder.
  std::filesystem::path add_theme(const std::string& name, const std::string& inherits) const;
  void set_gtk_icon_theme(const std::string& name) const;

 private:
  vorlind::testing::TempDir dir_;
  vorlind::testing::ScopedEnv env_;
};

}  // namespace vorlind::icons::testing
