/*
 * Encodes bytes to standard base64, three bytes at a time into four symbols. Decoding is strict:
 * the padding and every symbol are checked before any bits are shifted back into bytes, and the
 * leftover bits of the last symbol are checked after.
 */
#include "util/base64.h"

#include <array>

namespace vorlind {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  // Bytes outside the alphabet, '=' among them, map to -1, which the decoder rejects.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

std::string symbol_error(const char* what, std::size_t offset, unsigned char byte) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding) {
  std::string out;
  // Four symbols per started group of three bytes, e.g. 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // One leftover byte gives two symbols plus "==", two leftover bytes give three symbols plus
    // "=".
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), padding);
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Padding padding) {
  // Split off the padding, then check that it is exactly what the encoder writes.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t pad_len = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Only trailing '=' were split off, so an '=' in the middle fails here as an invalid symbol.
    if (kDecode[byte] < 0) return unexpected(symbol_error("Invalid symbol", i, byte));
  }
  std::size_t rest = data_len % 4;
  // One symbol carries only 6 bits, too few for a byte; e.g. data_len 6 leaves rest 2 and expects
  // 2 pad characters, while the unpadded form must have none.
  if (rest == 1) return unexpected(std::string("Invalid input length."));
  std::size_t expected_pad = rest == 0 ? 0 : 4 - rest;
  if (padding == Base64Padding::Padded ? pad_len != expected_pad : pad_len != 0) {
    return unexpected(std::string("Invalid padding"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // acc loses its high bits as it keeps shifting, which unsigned arithmetic allows; only its low
    // `bits` bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last symbol must be zero (canonical encoding).
  if (bits != 0 && (acc & ((1u << bits) - 1)) != 0) {
    // E.g. "QR==": 12 bits yield one byte and leave 4 bits holding 1, so R is refused, while
    // "QQ==" leaves 0 and decodes.
    std::size_t last = data_len - 1;
    return unexpected(symbol_error("Invalid last symbol", last, static_cast<unsigned char>(text[last])));
  }
  return out;
}

}  // namespace vorlind
