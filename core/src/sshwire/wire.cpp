/*
 * Encodes integers, strings and mpints in SSH big-endian form by appending to the caller's buffer.
 * It decodes them with SshReader, whose reads check the bytes left before touching data_.
 */
#include "sshwire/wire.h"

namespace vorlind {

void write_byte(Bytes& out, std::uint8_t value) { out.push_back(value); }

void write_u32(Bytes& out, std::uint32_t value) {
  // Most significant byte first: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_ssh_string(Bytes& out, ByteView bytes) {
  write_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_ssh_string(Bytes& out, std::string_view text) { write_ssh_string(out, as_bytes(text)); }

void write_mpint(Bytes& out, ByteView magnitude) {
  // Example: magnitude 00 00 80 strips to 80, whose top bit is set, so the mpint is length 2
  // followed by 00 80. Magnitude 00 7F gives length 1 and 7F, and all zeros give length 0.
  std::size_t first = 0;
  while (first < magnitude.size() && magnitude[first] == 0) ++first;
  ByteView value = magnitude.subspan(first);
  if (value.empty()) {
    write_u32(out, 0);
    return;
  }
  if (value[0] >= 0x80) {
    write_u32(out, static_cast<std::uint32_t>(value.size() + 1));
    out.push_back(0);
  } else {
    write_u32(out, static_cast<std::uint32_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

std::optional<std::uint8_t> SshReader::read_byte() {
  // position_ never exceeds size_, because the constructor clamps it and every read advances only
  // within bounds, so this subtraction cannot wrap.
  if (size_ - position_ < 1) return std::nullopt;
  return data_[position_++];
}

std::optional<std::uint32_t> SshReader::read_u32() {
  if (size_ - position_ < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | data_[position_ + i];
  position_ += 4;
  return value;
}

std::optional<std::uint64_t> SshReader::read_u64() {
  if (size_ - position_ < 8) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | data_[position_ + i];
  position_ += 8;
  return value;
}

std::optional<ByteView> SshReader::read_string() {
  auto length = read_u32();
  if (!length) return std::nullopt;
  if (size_ - position_ < *length) return std::nullopt;
  ByteView bytes(data_ + position_, *length);
  position_ += *length;
  return bytes;
}

}  // namespace vorlind
