/*
 * Glob-style label matching. compile checks that every backslash escapes a character and every '['
 * class is closed, then stores the text. matches walks the pattern and the label together,
 * supporting '*', '?', '[...]' classes with '!' negation and a-z ranges, and escapes. It keeps a
 * single backtrack point after the most recent '*'. match_from indexes past escapes and classes
 * without bounds checks, relying on compile having refused incomplete ones.
 */
#include "config/context/label_pattern.h"

namespace vorlind {
namespace {

// Length of the class starting at pattern[at] == '[', or 0 when unclosed.
std::size_t class_length(std::string_view pattern, std::size_t at) {
  // For example, "[!]a]" at 0: '!' moves i to 2, the ']' at 2 is literal so i becomes 3, 'a' moves
  // i to 4, and the closing ']' at 4 gives length 5. "[abc" gives 0.
  std::size_t i = at + 1;
  if (i < pattern.size() && pattern[i] == '!') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading ']' is literal
  while (i < pattern.size() && pattern[i] != ']') ++i;
  return i < pattern.size() ? i - at + 1 : 0;
}

bool class_matches(std::string_view cls, char c) {
  // cls is "[...]" including brackets.
  std::size_t i = 1;
  bool negate = false;
  if (cls[i] == '!') { negate = true; ++i; }
  bool found = false;
  const std::size_t end = cls.size() - 1;
  for (; i < end; ++i) {
    // For "[a-z]", end is 4. At i = 1, i + 2 = 3 < 4 and cls[2] is '-', so c is checked against
    // 'a' to 'z'. A '-' right before the closing ']' is taken as a literal.
    if (i + 2 < end && cls[i + 1] == '-') {  // a range such as a-z
      if (cls[i] <= c && c <= cls[i + 2]) found = true;
      i += 2;
    } else if (cls[i] == c) {
      found = true;
    }
  }
  return found != negate;
}

bool match_from(std::string_view pattern, std::string_view label) {
  std::size_t p = 0, l = 0;
  // star_p is the pattern position just after the latest '*', and star_l is the label position up
  // to which that star currently absorbs.
  std::size_t star_p = std::string_view::npos, star_l = 0;
  while (l < label.size()) {
    bool advanced = false;
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        // A new '*' replaces the earlier restart point and first matches nothing.
        star_p = ++p;
        star_l = l;
        continue;
      }
      if (pc == '?') {
        ++p; ++l; advanced = true;
      } else if (pc == '[') {
        const std::size_t len = class_length(pattern, p);
        if (class_matches(pattern.substr(p, len), label[l])) { p += len; ++l; advanced = true; }
      } else {
        // An escaped character is compared literally, so "\*" matches only '*'.
        const char literal = pc == '\\' ? pattern[p + 1] : pc;
        if (literal == label[l]) { p += pc == '\\' ? 2 : 1; ++l; advanced = true; }
      }
    }
    if (advanced) continue;
    // On a mismatch, the last '*' absorbs one more label character and matching restarts after it.
    // For "a*c" against "abbc": the star grows past both 'b's until 'c' matches at label position
    // 3.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    l = ++star_l;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<LabelPattern, std::string> LabelPattern::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // The escaped character is skipped, so "\[" is not taken as the start of a class.
      if (i + 1 == pattern.size()) return unexpected(std::string("pattern ends with an escape"));
      ++i;
    } else if (pattern[i] == '[') {
      const std::size_t len = class_length(pattern, i);
      if (len == 0) return unexpected(std::string("character class is not closed"));
      // i lands on the closing ']', and the loop's increment then moves past it.
      i += len - 1;
    }
  }
  return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const { return match_from(text_, label); }

}  // namespace vorlind
