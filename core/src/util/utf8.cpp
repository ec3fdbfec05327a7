/*
 * Validates, decodes and re-encodes UTF-8 through one decoder that reads a single scalar value at
 * a time. Lossy conversion decodes with U+FFFD for each maximal invalid subpart and encodes the
 * result again. Valid text is returned unchanged.
 */
#include "util/utf8.h"

namespace vorlind {
namespace {

// Decodes one scalar value at text[pos]. Returns the length consumed and sets
// `out`; on an invalid sequence returns the length of the maximal invalid
// subpart (at least 1) and sets `out` to U+FFFD with `valid` false.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out, bool& valid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  valid = true;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  // lo and hi bound only the first continuation byte. This rules out overlong forms after E0 or
  // F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are refused together with 80..BF and F5..FF, since C0 and C1 could only
  // start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    out = 0xFFFD;
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Example: E2 82 at the end of the text reads one continuation byte and then stops, so the two
    // bytes become a single U+FFFD. E0 80 stops at once because 80 is below A0, so only E0 is
    // consumed and 80 is decoded next.
    if (pos + i >= text.size()) break;
    unsigned char b = byte(pos + i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i <= need) {
    valid = false;
    out = 0xFFFD;
    return i;
  }
  out = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  bool valid;
  while (pos < text.size()) {
    pos += decode_one(text, pos, cp, valid);
    if (!valid) return false;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t cp;
  bool valid;
  while (pos < text.size()) {
    pos += decode_one(text, pos, cp, valid);
    out.push_back(cp);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8(bytes));
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Counts the bytes that are not continuation bytes; for valid UTF-8 this equals the number of
    // scalar values.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string into_valid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  return utf8_lossy(text);
}

}  // namespace vorlind
