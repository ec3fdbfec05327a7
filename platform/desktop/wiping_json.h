#pragma once
// Reads JSON text the way nlohmann's parser does (same values, same types,
// same key order), with two differences that matter for page messages that
// carry PINs: no string passes through a buffer that is freed without being
// wiped, and an object that repeats a member is refused (nlohmann keeps the
// last value and frees the others; no page message repeats one). The only
// copies of a string value are the strings of the resulting tree, each
// allocated once at its final size, so whoever owns a secret value there
// can wipe it; what was read of a text that is refused is wiped here.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace vorlind::desktop {

using Json = nlohmann::ordered_json;

// Nothing when the text is not one JSON value (surrounding whitespace
// allowed), a string is not valid UTF-8, an object repeats a member, or
// arrays and objects nest deeper than kMaxJsonDepth.
std::optional<Json> read_json_wiping(std::string_view text);

// Zeroes every string value in the tree (object keys stay) and empties it.
void wipe_json_strings(Json& value);

inline constexpr int kMaxJsonDepth = 128;

}  // namespace vorlind::desktop
