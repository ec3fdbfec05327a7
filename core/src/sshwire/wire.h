#pragma once
// The SSH wire encoding (RFC 4251 section 5, as OpenSSH uses it): writers that
// append to a caller's buffer and a reader that checks every bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorlind {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void write_byte(Bytes& out, std::uint8_t value);
void write_u32(Bytes& out, std::uint32_t value);
void write_u64(Bytes& out, std::uint64_t value);
// u32 length, then the bytes.
void write_ssh_string(Bytes& out, ByteView bytes);
void write_ssh_string(Bytes& out, std::string_view text);
// The mpint of a non-negative integer given as big-endian magnitude bytes of
// any length (leading zeros allowed): zero is the empty string; a first
// magnitude byte with its top bit set gets a 0x00 in front.
void write_mpint(Bytes& out, ByteView magnitude);

// A cursor over borrowed bytes. Every read succeeds and advances only when
// enough bytes are left; callers stop parsing at their first failed read.
class SshReader {
 public:
  explicit SshReader(ByteView bytes, std::size_t position = 0)
      : data_(bytes.data()), size_(bytes.size()), position_(position <= bytes.size() ? position : bytes.size()) {}

  std::optional<std::uint8_t> read_byte();
  std::optional<std::uint32_t> read_u32();
  std::optional<std::uint64_t> read_u64();
  // The next string's bytes, a view into the reader's bytes. When the length
  // field is there but the bytes are not, the position stays after the length.
  std::optional<ByteView> read_string();

  // From the position to the end (empty at the end).
  ByteView remaining() const { return {data_ + position_, size_ - position_}; }
  bool at_end() const { return position_ == size_; }
  std::size_t position() const { return position_; }
  std::size_t size() const { return size_; }
  ByteView bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_;
};

// True when the view holds exactly the bytes of the text.
inline bool bytes_equal(ByteView bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), as_bytes(text).begin());
}

}  // namespace vorlind
