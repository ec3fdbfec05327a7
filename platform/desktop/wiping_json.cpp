/*
 * A strict recursive-descent JSON reader that builds an ordered_json tree and wipes everything it
 * read when the text is refused. Strings are decoded into SecretBuffers, with escapes turned into
 * UTF-8 and raw UTF-8 validated, then copied once into a string that already sits in the tree. A
 * number's text is checked against the grammar and then parsed by nlohmann. Each placeholder for a
 * value is placed in its parent before the value is read, so a failure at any depth leaves the
 * partial data where one wipe can reach it. Depth counts nested arrays and objects.
 */
#include "platform/desktop/wiping_json.h"

#include "util/secret_buffer.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorlind::desktop {

namespace {

// Growing the vectors the reader fills moves their values, never copies them.
static_assert(std::is_nothrow_move_constructible_v<Json>);
static_assert(std::is_nothrow_move_constructible_v<std::pair<std::string, Json>>);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Every value read is placed in the tree at once, so on a failure the one
  // tree holds everything read so far and is wiped whole.
  std::optional<Json> document() {
    // On failure, `value` holds whatever part of the tree was read, and the wipe below clears it.
    Json value;
    skip_space();
    bool read = read_value(value, 0);
    skip_space();
    // Text after the value is refused. For "1 2", the 1 is read, skipping spaces stops at '2', and
    // at_ is not at the end.
    if (!read || at_ != text_.size()) {
      wipe_json_strings(value);
      return std::nullopt;
    }
    return value;
  }

 private:
  bool done() const { return at_ >= text_.size(); }
  // Call only when !done().
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }

  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  // substr stops at the end of the text, so a truncated tail such as "tru" compares unequal and
  // fails.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The top-level container has depth 1 and each nested one adds 1. With kMaxJsonDepth at 128, 128
  // levels are read and the 129th is refused.
  bool read_value(Json& out, int depth) {
    if (done()) return false;
    switch (peek()) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        SecretBuffer bytes;
        if (!read_string(bytes)) return false;
        // Filled in place: a temporary string would leave a short text in
        // its own (stack) storage.
        out = Json(Json::value_t::string);
        out.get_ref<std::string&>().assign(bytes.view());
        return true;
      }
      // `out` is set before the literal is checked, which does no harm because a failure refuses
      // the whole document.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      // Any other character, including '+' or '.', ends up in read_number and fails there.
      default: return read_number(out);
    }
  }

  // An object's members are gathered first and moved into it once all are
  // read: the object (a vector of pairs with const keys) copies every value
  // it holds each time it grows and frees the originals unwiped.
  bool read_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    std::vector<std::pair<std::string, Json>> members;
    // `out` is not yet assigned, so these members are not in the caller's tree. They include the
    // partly read value that failed, which is why they are wiped here.
    if (!read_members(members, depth)) {
      for (auto& member : members) wipe_json_strings(member.second);
      return false;
    }
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    // reserve means emplace_back never reallocates while the values are moved in.
    object.reserve(members.size());
    for (auto& [key, value] : members) object.emplace_back(std::move(key), std::move(value));
    return true;
  }

  bool read_members(std::vector<std::pair<std::string, Json>>& members, int depth) {
    ++at_;  // '{'
    skip_space();
    if (!done() && peek() == '}') {
      ++at_;
      return true;
    }
    // Keys are plain strings, not treated as secret; wipe_json_strings leaves them as they are.
    std::unordered_set<std::string> keys;
    for (;;) {
      skip_space();
      // A trailing comma, as in {"a":1,}, fails here because a key must follow each ','.
      if (done() || peek() != '"') return false;
      SecretBuffer key;
      if (!read_string(key)) return false;
      skip_space();
      if (done() || peek() != ':') return false;
      ++at_;
      skip_space();
      // A repeated member is refused before its value is read (nlohmann
      // would replace the first value and free it unwiped).
      if (!keys.emplace(key.view()).second) return false;
      // The placeholder is added before its value is read, so a half-read value is already inside
      // `members` for the wipe in read_object.
      members.emplace_back(std::string(key.view()), nullptr);
      if (!read_value(members.back().second, depth)) return false;
      skip_space();
      if (done()) return false;
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      return true;
    }
  }

  // Elements are pushed straight into `out`, which is already part of the caller's tree or member
  // list, so a failure leaves them where a wipe reaches them.
  bool read_array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;  // '['
    out = Json::array();
    skip_space();
    if (!done() && peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      out.push_back(nullptr);
      if (!read_value(out.back(), depth)) return false;
      skip_space();
      if (done()) return false;
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      return true;
    }
  }

  // The number's text is checked against the JSON grammar here; its value
  // and type (signed, unsigned or floating point) are nlohmann's own.
  bool read_number(Json& out) {
    // An optional '-', then a lone '0' or a run of digits, then an optional fraction and exponent.
    // For "01", only "0" is taken, and the '1' left behind fails in the caller. "-", "1." and "1e"
    // fail here.
    const std::size_t start = at_;
    auto digits = [&] {
      std::size_t first = at_;
      while (!done() && peek() >= '0' && peek() <= '9') ++at_;
      return at_ > first;
    };
    if (!done() && peek() == '-') ++at_;
    if (!done() && peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (!done() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!done() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    // With no callback and exceptions off, a failed parse gives a discarded value instead of
    // throwing.
    Json number = Json::parse(text_.substr(start, at_ - start), nullptr, false);
    if (number.is_discarded()) return false;
    out = std::move(number);
    return true;
  }

  bool hex4(std::uint32_t& value) {
    // at_ never exceeds the size, so this subtraction cannot wrap.
    if (text_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = peek();
      ++at_;
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // Codes reaching here are at most U+10FFFF and never surrogates. For example, U+00E9 gives
  // 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
  static void put_utf8(SecretBuffer& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<std::uint8_t>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (code >> 6)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<std::uint8_t>(0xE0 | (code >> 12)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<std::uint8_t>(0xF0 | (code >> 18)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    }
  }

  bool escape(SecretBuffer& out) {
    if (done()) return false;
    unsigned char c = peek();
    ++at_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(out, code);
    return true;
  }

  // One UTF-8 sequence of the text, as RFC 3629 allows it (no overlong
  // forms, no surrogates, nothing above U+10FFFF).
  bool utf8(SecretBuffer& out) {
    // Lead bytes 0x80–0xC1 (continuation bytes and overlong two-byte forms) and 0xF5 and up are
    // refused. The narrowed ranges for the second byte exclude overlong forms after E0 and F0,
    // surrogates after ED, and code points past U+10FFFF after F4.
    unsigned char lead = peek();
    int more = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The whole sequence needs more + 1 bytes from at_. A two-byte lead at the last byte leaves 1
    // <= 1 and fails.
    if (text_.size() - at_ <= static_cast<std::size_t>(more)) return false;
    for (int i = 1; i <= more; ++i) {
      unsigned char c = static_cast<unsigned char>(text_[at_ + i]);
      if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    out.append(text_.substr(at_, more + 1));
    at_ += more + 1;
    return true;
  }

  bool read_string(SecretBuffer& out) {
    ++at_;  // '"'
    while (!done()) {
      unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      // Control characters, tab and newline included, must be escaped inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!escape(out)) return false;
      } else if (c < 0x80) {
        out.push_back(c);
        ++at_;
      } else if (!utf8(out)) {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// The Reader keeps only a view, so `text` needs to live only for this call.
std::optional<Json> read_json_wiping(std::string_view text) { return Reader(text).document(); }

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // Zeroing up to the capacity, not just the size, also covers any bytes beyond the current
    // length.
    secure_zero(text.data(), text.capacity());
    text.clear();
  } else if (value.is_structured()) {
    // Iterating an object visits only its values, which is why keys stay.
    for (auto& item : value) wipe_json_strings(item);
  }
}

}  // namespace vorlind::desktop
