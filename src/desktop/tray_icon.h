#pragma once
// The tray picture compiled into the program (icons/tray/tray.png, 70 x 44
// RGBA), decoded when the setup step builds the tray.
#include <cstdint>
#include <span>
#include <string>

#include "platform/desktop/desktop_config.h"
#include "util/result.h"

namespace vorlind::program {

// The PNG file's bytes (generated at build time).
std::span<const std::uint8_t> tray_icon_png();

// Decodes a PNG into straight (not premultiplied) RGBA rows.
Result<desktop::RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace vorlind::program
