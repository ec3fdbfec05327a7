#pragma once
// The picture the desktop shows for a file or folder, drawn small and encoded
// as PNG: what the shell's client icons are made from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vorlind::icons {

inline constexpr int kFileIconSize = 32;

// For an existing path, the first picture that can be drawn of:
//   1. the icon of the desktop entry that launches it (desktop_entries.h),
//   2. the theme icon named like the program (icon_theme.h),
//   3. the theme's generic icon for its kind: a folder, an executable, or
//      the content type its name suggests.
// Drawn at 32x32 and encoded as an RGBA PNG; nothing when no picture could be
// found or drawn. A picture too large to decode safely is passed over like
// one that cannot be read (icon_image.h), and every settings, theme, entry
// and picture file is read only when it is a regular file, without waiting.
// The file itself is never opened (it may be a FIFO); only its metadata is
// read. The lookup reads the XDG variables each time; the theme is built
// once per change (icon_theme.h). It may take a while: never call it on the
// main thread.
std::optional<std::vector<std::uint8_t>> file_icon_png(const std::filesystem::path& path);

}  // namespace vorlind::icons
