/*
 * Parses and prints semantic versions strictly. parse_semantic_version strips the build part after
 * the first '+', then the pre-release part after the first '-' of what remains, validating each
 * with check_identifiers. It then splits the core into exactly three numbers read by parse_number.
 * The first problem found ends the parse with a message naming the part.
 */
#include "config/context/semantic_version.h"

#include <limits>
#include <vector>

namespace vorlind {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return unexpected(std::string(what) + " is empty");
  if (part.size() > 1 && part[0] == '0')
    return unexpected(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c)) return unexpected(std::string(what) + " is not a number");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: value * 10 + digit fits only while value <= (max - digit) / 10. With digit
    // 6, value 1844674407370955161 is refused, since (18446744073709551615 - 6) / 10 is
    // 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return unexpected(std::string(what) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    // A found separator gives the length end - start, and npos takes the rest. Adjacent separators
    // yield empty parts, so "1..3" gives three parts with one empty, which parse_number then
    // refuses.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Dot-separated identifiers of a pre-release or build part.
Result<void, std::string> check_identifiers(std::string_view text, std::string_view what,
                                            bool numeric_without_leading_zero) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return unexpected(std::string(what) + " has an empty identifier");
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c))
        return unexpected(std::string(what) + " has a character outside [0-9A-Za-z-]");
      numeric = numeric && is_digit(c);
    }
    // Leading zeros matter only for all-digit pre-release identifiers: "01" is refused, while "0a"
    // and a build identifier "01" are accepted.
    if (numeric_without_leading_zero && numeric && id.size() > 1 && id[0] == '0')
      return unexpected(std::string(what) + " has a numeric identifier with a leading zero");
  }
  return {};
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build part is removed first because it may itself contain '-'. For example,
  // "1.2.3-rc.1+build-5" gives build "build-5", pre-release "rc.1" and core "1.2.3".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (auto checked = check_identifiers(build, "build part", false); !checked)
      return unexpected(checked.error());
    version.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Because the first dash is taken, a pre-release may contain dashes: "1.2.3-alpha-1" gives
  // pre-release "alpha-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    if (auto checked = check_identifiers(pre, "pre-release part", true); !checked)
      return unexpected(checked.error());
    version.pre_release = std::string(pre);
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return unexpected(std::string("expected MAJOR.MINOR.PATCH"));
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(parts[i], kNames[i]);
    if (!number) return unexpected(number.error());
    *fields[i] = *number;
  }
  return version;
}

}  // namespace vorlind
