#pragma once
// Test-only: what the screen of a private desktop shows, read back from the X
// server, for checking that a picture was drawn where a screen reader places
// a node.
#include <cstdint>
#include <string>

#include "tests/desktop/accessible_page.h"

namespace vorlind::testing {

// Pixels of the screen inside `area` that have exactly this colour (-1 when
// the screen cannot be read).
long count_screen_pixels(const std::string& display_name, const AccessibleNode& area, std::uint8_t red,
                         std::uint8_t green, std::uint8_t blue);

}  // namespace vorlind::testing
