#pragma once
// Inputs that stand for several files: a line "--- <name> ---" (one of the
// names the target knows) starts the part of that name; the part before the
// first such line is the unnamed first part. A part keeps the line feed that
// ends its last line; the line feed that ends a header line belongs to no
// part. A name given twice keeps the later part.
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace vorlind::fuzzing {

struct InputParts {
  std::string_view first;
  std::map<std::string_view, std::string_view> named;

  std::optional<std::string_view> part(std::string_view name) const {
    auto found = named.find(name);
    if (found == named.end()) return std::nullopt;
    return found->second;
  }
};

inline InputParts split_input(std::string_view input, std::span<const std::string_view> names) {
  InputParts parts;
  std::string_view* current = &parts.first;
  std::size_t part_start = 0;
  std::size_t line_start = 0;
  while (line_start <= input.size()) {
    std::size_t line_end = input.find('\n', line_start);
    const bool last = line_end == std::string_view::npos;
    if (last) line_end = input.size();
    std::string_view line = input.substr(line_start, line_end - line_start);
    for (std::string_view name : names) {
      if (line.size() == name.size() + 8 && line.starts_with("--- ") && line.ends_with(" ---") &&
          line.substr(4, name.size()) == name) {
        *current = input.substr(part_start, line_start - part_start);
        current = &parts.named[name];
        part_start = last ? input.size() : line_end + 1;
        break;
      }
    }
    if (last) break;
    line_start = line_end + 1;
  }
  *current = input.substr(part_start);
  return parts;
}

}  // namespace vorlind::fuzzing
