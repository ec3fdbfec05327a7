#pragma once
// Reads JSON text the way nlohmann's parser does (same values, same types,
// same key order, the last of duplicate keys wins), with one difference that
// matters for page messages that carry PINs: no string passes through a
// buffer that is freed without being wiped. The only copies of a string
// value are the strings of the resulting tree, each allocated once at its
// final size, so whoever owns a secret value there can wipe it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace vorlind::desktop {

using Json = nlohmann::ordered_json;

// Nothing when the text is not one JSON value (surrounding whitespace
// allowed), a string is not valid UTF-8, or arrays and objects nest deeper
// than kMaxJsonDepth.
std::optional<Json> read_json_wiping(std::string_view text);

inline constexpr int kMaxJsonDepth = 128;

}  // namespace vorlind::desktop
