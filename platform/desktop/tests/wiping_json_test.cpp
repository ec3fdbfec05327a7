#include "platform/desktop/wiping_json.h"

#include <gtest/gtest.h>

#include "platform/desktop/tests/freed_blocks.h"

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
      R"({"b":1,"a":2,"c":3})",  // members keep their order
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

TEST(WipingJson, RefusesRepeatedMembers) {
  const char* texts[] = {
      R"({"b":1,"a":2,"b":3})",
      R"({"args":{"pin":"1","id":2,"pin":"1"}})",
      R"([{"a":{}},{"a":[],"a":[]}])",
  };
  for (const char* text : texts) {
    EXPECT_TRUE(reference(text)) << "the library reads " << text;
    EXPECT_FALSE(read_json_wiping(text)) << text;
  }
}

// A PIN read from a text leaves no copy in a freed block: not of a member
// that repeats, not of a text that turns out to be no JSON, not of an object
// that grows after it, not of a text that was read (its owner wipes it, as
// the page's command arguments are).
TEST(WipingJson, NoReadStringIsFreedUnwiped) {
  // One long enough to live in a heap buffer of its own, one short enough to
  // live inside the string object.
  constexpr std::string_view kLong = "pin-7c1f9e-0a4d2b-8e5f";
  constexpr std::string_view kShort = "pin-3b8e";
  struct Case {
    const char* text;
    std::string_view pin;
    bool read;
  };
  const Case cases[] = {
      {R"({"pin":"pin-7c1f9e-0a4d2b-8e5f","pin":"x"})", kLong, false},
      {R"({"pin":"pin-3b8e","pin":"x"})", kShort, false},
      {R"({"cmd":"create_key","args":{"pin":"pin-7c1f9e-0a4d2b-8e5f"},"args":{}})", kLong, false},
      {R"({"args":{"pin":"pin-3b8e"},"cmd":)", kShort, false},
      {R"(["pin-7c1f9e-0a4d2b-8e5f",[1,2,x]])", kLong, false},
      {R"({"a":[{"pin":"pin-3b8e"}]}] )", kShort, false},
      {R"({"kind":"invoke","args":{"id":1,"pin":"pin-7c1f9e-0a4d2b-8e5f"}})", kLong, true},
      // More members after the PIN, as a new key's arguments have.
      {R"({"pin":"pin-7c1f9e-0a4d2b-8e5f","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", kLong, true},
      {R"({"args":{"pin":"pin-3b8e","a":1,"b":2,"c":3,"d":4,"e":5},"cmd":"create_key"})", kShort, true},
      {R"(["pin-3b8e",{"pin":"pin-3b8e"}])", kShort, true},
  };
  for (const Case& c : cases) {
    bool read = false;
    int unwiped = 0;
    {
      vorlind::testing::FreedBlockWatch watch(c.pin);
      auto value = read_json_wiping(c.text);
      read = value.has_value();
      if (value) wipe_json_strings(*value);
      value.reset();
      unwiped = watch.unwiped();
    }
    EXPECT_EQ(read, c.read) << c.text;
    EXPECT_EQ(unwiped, 0) << c.text;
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
