/*
 * Decides the Unicode White_Space property for one code point, and trims such characters from both
 * ends of UTF-8 text. Each end is scanned one encoded sequence at a time, each piece is decoded on
 * its own, and the result is a view into the caller's buffer.
 */
#include "util/whitespace.h"

#include "util/utf8.h"

namespace vorlind {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the run U+2000 through U+200A, which the case labels leave out.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Length of the UTF-8 sequence starting with this lead byte (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    // A lead byte whose sequence would run past the end of the text stops the front scan.
    if (begin + len > text.size()) break;
    auto cps = decode_utf8(text.substr(begin, len));
    // Only a piece that decodes to exactly one whitespace character is removed, so invalid bytes
    // end the trim.
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The inner loop steps back over continuation bytes (10xxxxxx), never below begin, to find
    // where the last character starts.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto cps = decode_utf8(text.substr(start, end - start));
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vorlind
