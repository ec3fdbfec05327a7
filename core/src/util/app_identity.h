#pragma once
// The application identifier: the generated context declares it, and the key
// store names its credential entries and folders after it.
#include <string_view>

namespace vorlind {
inline constexpr std::string_view kAppIdentifier = "io.vorlind.agent";
}
