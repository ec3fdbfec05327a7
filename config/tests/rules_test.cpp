// The shared rules: semantic versions, label patterns, content types and the
// refusal of a damaged asset.
#include <gtest/gtest.h>

#include "config/context/embedded_assets.h"
#include "config/context/label_pattern.h"
#include "config/context/permission_table.h"
#include "config/context/semantic_version.h"

namespace vorlind {
namespace {

TEST(PackageSemanticVersion, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Rejected: missing or extra parts, leading zeros in a number or numeric pre-release part, empty
  // pre-release or build parts, a "v" prefix, trailing spaces, the empty string and a number too
  // large to hold.
  const Case cases[] = {
      {"1.0.5", true},          {"0.0.0", true},           {"10.20.30-rc.1+build.7", true},
      {"1.0.0-alpha-1", true},  {"1.0.0+001", true},       {"1.0", false},
      {"1.0.5.1", false},       {"01.0.5", false},         {"1.0.05", false},
      {"1.0.5-", false},        {"1.0.5-01", false},       {"1.0.5+", false},
      {"1.0.5-a..b", false},    {"v1.0.5", false},         {"1.0.x", false},
      {"", false},              {"1.0.5 ", false},         {"99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text).ok(), c.valid) << c.text;

  auto version = parse_semantic_version("10.20.30-rc.1+build.7");
  ASSERT_TRUE(version.ok());
  // The text after '-' up to '+' is the pre-release and the text after '+' is the build, and
  // to_string puts them back the same way.
  EXPECT_EQ(*version, (SemanticVersion{10, 20, 30, "rc.1", "build.7"}));
  EXPECT_EQ(version->to_string(), "10.20.30-rc.1+build.7");
}

TEST(WindowLabelPattern, MatchesLikeShellWildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A match covers the whole label and is case-sensitive. '*' also matches nothing, '?' matches
  // exactly one character, "[!...]" negates a class, "[0-9]" is a range and a backslash makes the
  // next character literal.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false},  {"main", "mai", false},
      {"main", "Main", false},    {"main", "", false},       {"*", "anything", true},
      {"*", "", true},            {"ma*", "main", true},     {"*in", "main", true},
      {"m?in", "main", true},     {"m?in", "mn", false},     {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false}, {"w[0-9]", "w7", true},    {"w[0-9]", "wx", false},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"\\*", "*", true},
      {"\\*", "x", false},
  };
  for (const Case& c : cases) {
    auto pattern = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  // An unclosed bracket and a trailing backslash fail to compile.
  EXPECT_FALSE(LabelPattern::compile("[main").ok());
  EXPECT_FALSE(LabelPattern::compile("main\\").ok());
}

TEST(ContextPermissionTable, DeniedEntryWinsOverAllowed) {
  PermissionTable table;
  // The fields are the context, the window patterns, the webview patterns and has_scope.
  const ResolvedCommand main_window{ExecutionContext::Local, {*LabelPattern::compile("main")}, {}, false};
  table.allowed["plugin:event|emit"].push_back(main_window);
  table.denied["plugin:event|emit"].push_back(main_window);
  // The same entry appears in both lists, and the denial takes precedence.
  auto checked = table.check("plugin:event|emit", CallOrigin{"main", "main", ExecutionContext::Local});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Command plugin:event|emit not allowed by ACL");
}

TEST(AssetContentType, ByExtension) {
  EXPECT_EQ(content_type_for_path("/index.html"), "text/html");
  EXPECT_EQ(content_type_for_path("/main.js"), "text/javascript");
  EXPECT_EQ(content_type_for_path("/styles.css"), "text/css");
  EXPECT_EQ(content_type_for_path("/icon.png"), "image/png");
  // The extension is matched regardless of case.
  EXPECT_EQ(content_type_for_path("/ICON.PNG"), "image/png");
  EXPECT_EQ(content_type_for_path("/README"), "application/octet-stream");
  // A dot in a folder name is not an extension, so a file with no extension of its own is
  // octet-stream.
  EXPECT_EQ(content_type_for_path("/dir.v2/README"), "application/octet-stream");
}

TEST(EmbeddedAssetTable, DamagedDataIsRefusedNotServed) {
  static constexpr std::uint8_t kGarbage[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
  // "hello" compressed, but recorded with the wrong length.
  static constexpr std::uint8_t kHello[] = {0x0b, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
  // Each asset is a path, its stored bytes and the length the data must expand to. b.js and c.js
  // share the same bytes, and only the length 5 is accepted.
  const EmbeddedAssets assets({{"/a.js", kGarbage, 5}, {"/b.js", kHello, 4}, {"/c.js", kHello, 5}}, {}, {});
  EXPECT_EQ(assets.get("/a.js").error(), AssetError::Corrupt);
  EXPECT_EQ(assets.get("/b.js").error(), AssetError::Corrupt);
  // The path is looked up without its leading '/' and still finds "/c.js".
  auto hello = assets.get("c.js");
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(std::string(hello->bytes.begin(), hello->bytes.end()), "hello");
  EXPECT_EQ(assets.get("/missing.js").error(), AssetError::NotFound);
}

}  // namespace
}  // namespace vorlind
