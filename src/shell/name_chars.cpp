#include "shell/name_chars.h"

#include <algorithm>
#include <iterator>

namespace vorlind::shell {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kRanges[] = {
#include "shell/name_chars_table.inc"
};

}  // namespace

bool is_alphabetic_or_numeric(char32_t code_point) {
  // The first range that ends at or after the code point.
  const Range* it = std::lower_bound(std::begin(kRanges), std::end(kRanges), code_point,
                                     [](const Range& range, char32_t cp) { return range.last < cp; });
  return it != std::end(kRanges) && it->first <= code_point;
}

}  // namespace vorlind::shell
