/*
 * Unit tests for the utility headers: base64 encoding with strict decoding, UTF-8 validation and
 * lossy repair, Unicode whitespace trimming, RFC 3339 timestamp formatting and parsing, and
 * SecretBuffer. Each case pins exact output, including the error strings, so any change in
 * behavior shows up here.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/secret_buffer.h"
#include "util/timestamp.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalInput) {
  EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::string_view("foob"), Base64Padding::Unpadded), "Zm9vYg");
  auto ok = base64_decode("Zm9vYg==");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "foob");
  struct Case { const char* text; Base64Padding padding; const char* error; };
  // Each text is refused for its padding mode. "Zm9vYh==" ends in a symbol with unused low bits
  // set (104 is 'h'), and '-' (45) is not in the standard alphabet.
  const Case refused[] = {
      {"Zm9vYg", Base64Padding::Padded, "Invalid padding"},
      {"Zm9vYg=", Base64Padding::Padded, "Invalid padding"},
      {"Zm9vYg==", Base64Padding::Unpadded, "Invalid padding"},
      {"Zm9vYh==", Base64Padding::Padded, "Invalid last symbol 104, offset 5."},
      {"Zm9v-g==", Base64Padding::Padded, "Invalid symbol 45, offset 4."},
      {"Zm9vY", Base64Padding::Unpadded, "Invalid input length."},
  };
  for (const auto& c : refused) {
    auto r = base64_decode(c.text, c.padding);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // A truncated multi-byte sequence yields one replacement, while each byte of the two-byte
  // invalid pair yields its own.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_char_count("\xF0\x9F\x98\x80x"), 2u);
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
}

TEST(Timestamp, WritesTheFewestExactFractionDigits) {
  struct Case { std::uint32_t nanos; const char* text; };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {250'000'000, "2023-11-14T22:13:20.250Z"},
      {123'456'000, "2023-11-14T22:13:20.123456Z"},
      {1'500, "2023-11-14T22:13:20.000001500Z"},
      {1'500'000'000, "2023-11-14T22:13:21.500Z"},
  };
  // A nanos value of 1'500'000'000 carries into the next second on output. Parsing ":21.500Z" then
  // gives {1'700'000'001, 500'000'000}, which differs from ts, so the round trip is checked only
  // below one second.
  for (const auto& c : cases) {
    UtcTimestamp ts{1'700'000'000, c.nanos};
    EXPECT_EQ(format_rfc3339(ts), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    if (c.nanos < 1'000'000'000) {
      EXPECT_EQ(*back, ts);
    }
  }
  EXPECT_EQ(format_rfc3339({1'700'000'000, 0}, UtcSuffix::PlusZero), "2023-11-14T22:13:20+00:00");
  // Years outside 0000–9999 get an explicit sign, and the year after 9999 prints as "+10000".
  EXPECT_EQ(format_rfc3339({-62'198'755'200, 0}), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339({253'402'300'800, 0}), "+10000-01-01T00:00:00Z");
}

TEST(Timestamp, LeapSecondAndOffsetsReadAsUtc) {
  auto leap = parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(leap);
  // The leap second stays at second 59 with over a second of nanos, so it prints back as ":60".
  EXPECT_EQ(leap->nanos, 1'500'000'000u);
  EXPECT_EQ(format_rfc3339(*leap), "2016-12-31T23:59:60.500Z");
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:13:20+01:00"), parse_rfc3339("2023-11-14T22:13:20Z"));
  // Refused in order: a missing offset, February 29 in a non-leap year, trailing text, a space in
  // place of 'T', and an empty fraction.
  for (const char* bad : {"2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20Zx", "2023-11-14 22:13:20Z",
                          "2023-11-14T22:13:20.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(SecretBuffer, KeepsContentAcrossGrowthAndComparesByValue) {
  SecretBuffer a("pin");
  for (int i = 0; i < 100; ++i) a.push_back('x');
  // 3 initial bytes plus 100 pushes.
  EXPECT_EQ(a.size(), 103u);
  SecretBuffer b = a;
  EXPECT_TRUE(a == b);
  a.resize_down(3);
  EXPECT_EQ(a.view(), "pin");
  a.clear();
  EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace vorlind
