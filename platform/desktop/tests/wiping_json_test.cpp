#include "platform/desktop/wiping_json.h"

#include <gtest/gtest.h>

namespace vorlind::desktop {
namespace {

// What nlohmann's parser makes of the text, as the reader must make it too.
std::optional<Json> reference(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

TEST(WipingJson, ReadsWhatTheLibraryReads) {
  const char* texts[] = {
      R"({"kind":"invoke","cmd":"submit_pin","args":{"id":1,"pin":"2468"}})",
      R"({"b":1,"a":2,"b":3})",  // a repeated key keeps its place, takes the last value
      R"([1,-1,0,-0,18446744073709551615,-9223372036854775808,9223372036854775808,1.5,-2e3,1E+2,0.5e-1])",
      R"(123456789012345678901234567890)",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac","\ud83d\ude00","a\u0000b"])",
      "[\"caf\xC3\xA9\",\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\",\"\xED\x9F\xBF\",\"\xF4\x8F\xBF\xBF\"]",
      " \t\r\n{ \"a\" : [ true , false , null , { } , [ ] ] } \n",
      R"("")",
      R"({"":""})",
      "\"123456789012345\"",  // the longest text a string keeps inline
      "\"1234567890123456\"",
  };
  for (const char* text : texts) {
    auto read = read_json_wiping(text);
    auto expected = reference(text);
    ASSERT_TRUE(expected) << text;
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->dump(), expected->dump()) << text;
    EXPECT_EQ(*read, *expected) << text;
  }
}

TEST(WipingJson, RefusesWhatTheLibraryRefuses) {
  const std::string texts[] = {
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "nul", "truex", "01", "-", "1.",
      ".5", "1e", "+1", "NaN", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "\"\xC3\"", "{} {}", "[1] x", std::string("\"a\0b\"", 5),
      "/* no */ 1",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(reference(text)) << "the library reads " << text;
    EXPECT_FALSE(read_json_wiping(text)) << text;
  }
}

TEST(WipingJson, NestingHasALimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json_wiping(nested(kMaxJsonDepth)));
  EXPECT_FALSE(read_json_wiping(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(read_json_wiping(std::string(100000, '[')));
}

}  // namespace
}  // namespace vorlind::desktop
