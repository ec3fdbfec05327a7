// Wire primitives: mpint encoding, bounded reads, fixed-size blob layouts.
#include <gtest/gtest.h>

#include "sshwire/sshwire.h"

namespace vorlind {
namespace {

// Wraps write_mpint so that each case compares the whole encoding, with its 4-byte big-endian
// length prefix, against one expected byte list.
Bytes mpint_of(Bytes magnitude) {
  Bytes out;
  write_mpint(out, magnitude);
  return out;
}

// The cases pin the mpint rules. Leading zero bytes are dropped, and an empty or all-zero
// magnitude becomes a bare zero length. A 0x00 byte is put in front when the first byte left has
// its top bit set. For example {0x80, 0x01} keeps both bytes, gains 0x00 in front and gets length
// 3.
TEST(SshWireMpint, EncodesMinimalTwosComplement) {
  struct Case {
    const char* name;
    Bytes magnitude;
    Bytes expected;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      {"32 zero bytes", Bytes(32, 0), {0, 0, 0, 0}},
      {"leading zeros dropped", {0, 0, 0x7F}, {0, 0, 0, 1, 0x7F}},
      {"top bit gets 0x00", {0x80, 0x01}, {0, 0, 0, 3, 0x00, 0x80, 0x01}},
      {"zeros then top bit", {0, 0xFF}, {0, 0, 0, 2, 0x00, 0xFF}},
  };
  // The case name is streamed into the failure message so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(mpint_of(c.magnitude), c.expected) << c.name;
}

// Every integer is written big-endian, and an SSH string is a u32 length followed by the raw
// bytes, so "hi" becomes 0,0,0,2,'h','i'.
TEST(SshWireWriters, FixedWidthBigEndian) {
  Bytes out;
  write_byte(out, 0xAB);
  write_u32(out, 0x01020304);
  write_u64(out, 0x0102030405060708ULL);
  write_ssh_string(out, std::string_view("hi"));
  EXPECT_EQ(out, (Bytes{0xAB, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 'h', 'i'}));
}

// A failed read does not rewind what it already consumed. With only three bytes no length can be
// read, so the position stays at 0.
TEST(SshReader, ReadsOnlyWhatIsThere) {
  const Bytes three = {0, 0, 0};
  SshReader short_length(three);
  EXPECT_FALSE(short_length.read_string());
  EXPECT_FALSE(short_length.read_u32());
  EXPECT_EQ(short_length.position(), 0u);

  Bytes nine_of_ten = {0, 0, 0, 10};
  nine_of_ten.resize(4 + 9, 'x');
  // Here the length 10 is read in full but only 9 body bytes follow. The string read fails, yet
  // the 4 length bytes stay consumed.
  SshReader truncated(nine_of_ten);
  EXPECT_FALSE(truncated.read_string());
  EXPECT_EQ(truncated.position(), 4u);  // stays after the length field

  Bytes data;
  write_ssh_string(data, std::string_view("abc"));
  write_u64(data, 7);
  SshReader reader(data);
  auto s = reader.read_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(as_text(*s), "abc");
  EXPECT_EQ(reader.read_u64(), 7u);
  // The second argument is a start offset: 7 skips the 4-byte length and the 3 bytes of "abc",
  // which lands on the u64.
  SshReader again(data, 7);
  EXPECT_EQ(again.read_u64(), 7u);
  EXPECT_TRUE(again.at_end());
  EXPECT_TRUE(again.remaining().empty());
  // Once the reader is at its end, even a one-byte read yields nothing.
  EXPECT_FALSE(again.read_byte());
}

TEST(SshWireBlobs, FixedLayouts) {
  std::array<std::uint8_t, 32> x{}, y{};
  x.fill(0x11);
  y.fill(0x22);
  Bytes ecdsa = encode_ecdsa_p256_public_blob(x, y);
  EXPECT_EQ(ecdsa.size(), kEcdsaP256PublicBlobSize);
  // For this blob the fingerprint text is 50 characters long.
  EXPECT_EQ(ssh_fingerprint(ecdsa).size(), 50u);
  EXPECT_EQ(blob_key_type(ecdsa), kEcdsaP256KeyType);

  Bytes ed = encode_ed25519_public_blob(x);
  EXPECT_EQ(ed.size(), kEd25519PublicBlobSize);

  // Both halves with the top bit set: two 33-byte mpints in the inner string.
  Bytes r(32, 0x80), s(32, 0xFF);
  Bytes sig = encode_ecdsa_p256_signature_blob(r, s);
  SshReader reader(sig);
  // The first string of the signature blob is skipped; only the inner string holding the two
  // mpints is measured.
  ASSERT_TRUE(reader.read_string());
  auto inner = reader.read_string();
  ASSERT_TRUE(inner);
  // 0x80 and 0xFF both have the top bit set, so each 32-byte half gains a 0x00 byte. That gives 4
  // + 33 per mpint and 74 in all.
  EXPECT_EQ(inner->size(), 2u * (4 + 33));
  // Halves with leading zero bytes give shorter mpints.
  Bytes small(32, 0);
  small[31] = 1;
  Bytes sig2 = encode_ecdsa_p256_signature_blob(small, small);
  // Here each half is 31 zero bytes and then 0x01, so it shrinks to a 1-byte mpint. The size is 4
  // + 19 for the algorithm name, 4 for the inner length and 2 × (4 + 1) for the mpints, which is
  // 41.
  EXPECT_EQ(sig2.size(), 4u + 19 + 4 + 2 * (4 + 1));

  // An RSA signature blob is two plain SSH strings, the algorithm name and then the raw signature,
  // with no mpint wrapping.
  Bytes rsa_sig = encode_rsa_signature_blob(kRsaSha512, Bytes{1, 2, 3});
  Bytes expected;
  write_ssh_string(expected, std::string_view("rsa-sha2-512"));
  write_ssh_string(expected, Bytes{1, 2, 3});
  EXPECT_EQ(rsa_sig, expected);
}

}  // namespace
}  // namespace vorlind
