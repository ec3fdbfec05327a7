#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) as the package version is
// held: the build-time generator refuses a version that does not parse, and the
// context parses it again when it is assembled.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlind {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

// Strict parse; the error text says what is wrong.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace vorlind
