#pragma once
// A UTC instant with nanoseconds. Like the metadata written by earlier
// versions, an instant inside a leap second holds 1,000,000,000 or more
// nanoseconds (up to 1,999,999,999) on second :59.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlind {

struct UtcTimestamp {
  std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;    // 0 ..= 1,999,999,999
  auto operator<=>(const UtcTimestamp&) const = default;

  static UtcTimestamp now();
};

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits (the fewest that are
// exact, none when the nanoseconds are zero), then the suffix.
std::string format_rfc3339(const UtcTimestamp& ts, UtcSuffix suffix = UtcSuffix::Z);

// Reads an RFC 3339 date-time with any offset ("Z" or +hh:mm / -hh:mm) and
// converts it to UTC. Second 60 reads as a leap second. Nothing else is
// accepted around it.
std::optional<UtcTimestamp> parse_rfc3339(std::string_view text);

}  // namespace vorlind
