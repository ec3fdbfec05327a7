#include "platform/desktop/asset_protocol.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vorlind::desktop::asset_protocol {
namespace {

// The scheme must be app and the host exactly localhost. Query and fragment are dropped, percent
// escapes are decoded, and an empty path serves /index.html. A malformed escape, a cut-off escape
// or a NUL escape gives no path at all.
TEST(AssetProtocol, RequestUrisNameAssets) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"app://localhost/index.html", "/index.html"},
      {"app://localhost/", "/index.html"},
      {"app://localhost", "/index.html"},
      {"app://localhost/main.js?v=2#top", "/main.js"},
      {"app://localhost/styles.css#x", "/styles.css"},
      {"app://localhost/a%20b.png", "/a b.png"},
      {"app://localhost/bad%zz", std::nullopt},
      {"app://localhost/nul%00", std::nullopt},
      {"app://localhost/cut%2", std::nullopt},
      {"app://localhost.evil.example/index.html", std::nullopt},
      {"app://other/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path(c.uri), c.path) << c.uri;
}

TEST(AssetProtocol, OnlyOurOriginIsLocal) {
  EXPECT_TRUE(is_local_uri("app://localhost/index.html"));
  EXPECT_TRUE(is_local_uri("app://localhost"));
  // localhostx begins with the same letters but is another host, so matching the origin as a
  // prefix would not be enough.
  EXPECT_FALSE(is_local_uri("app://localhostx/"));
  EXPECT_FALSE(is_local_uri("http://localhost/"));
  EXPECT_FALSE(is_local_uri("about:blank"));
  // A name with or without a leading slash gives the same URI.
  EXPECT_EQ(page_uri("index.html"), "app://localhost/index.html");
  EXPECT_EQ(page_uri("/index.html"), "app://localhost/index.html");
}

// The page is loaded again where it was: its own fragment (its view) kept,
// never one from a document of another origin.
TEST(AssetProtocol, ReloadedPageUriKeepsTheLocalFragment) {
  // Each tuple holds the start URI, the current URI and the expected reload URI. The query comes
  // from the start URI, with the mark appended after & when a query exists, so a mark already in
  // the current URI is not doubled. The fragment comes from the current URI only when that URI is
  // on our origin; otherwise the start URI's own fragment is kept. For example, ?a=1#keys with a
  // current URI on localhost.example gives ?a=1&reloaded#keys.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"app://localhost/index.html", "app://localhost/index.html#activity",
       "app://localhost/index.html?reloaded#activity"},
      {"app://localhost/index.html", "app://localhost/index.html?reloaded#setup",
       "app://localhost/index.html?reloaded#setup"},
      {"app://localhost/index.html", "app://localhost/index.html", "app://localhost/index.html?reloaded"},
      {"app://localhost/index.html", "", "app://localhost/index.html?reloaded"},
      {"app://localhost/index.html", "https://example.org/#activity", "app://localhost/index.html?reloaded"},
      {"app://localhost/index.html?a=1#keys", "app://localhost.example/#x", "app://localhost/index.html?a=1&reloaded#keys"},
      {"app://localhost/index.html?a=1", "app://localhost/index.html?a=1#setup",
       "app://localhost/index.html?a=1&reloaded#setup"},
  };
  for (const auto& [start, current, expected] : cases) {
    EXPECT_EQ(reloaded_page_uri(start, current), expected) << start << " / " << current;
    // Brought back after it was ended at rest: the same, without the mark.
    std::string resumed = expected;
    // This removes the mark together with the separator before it. From ?a=1&reloaded#keys it
    // erases &reloaded and leaves ?a=1#keys; from ?reloaded alone it erases the whole query.
    auto mark = resumed.find("reloaded");
    resumed.erase(mark - 1, std::string("reloaded").size() + 1);
    EXPECT_EQ(resumed_page_uri(start, current), resumed) << start << " / " << current;
  }
}

TEST(AssetProtocol, ContentTypeByExtension) {
  // Only the last extension counts, and case is ignored, so .PNG is image/png. archive.tar.gz
  // falls back to octet-stream because gz is not listed, and the dot in dir.d is not taken as an
  // extension of file.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},         {"/icon.png", "image/png"},
      {"/ICON.PNG", "image/png"},          {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},      {"/archive.tar.gz", "application/octet-stream"},
      {"/noextension", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
  EXPECT_TRUE(is_html("text/html"));
  // is_html ignores case and any parameters after the semicolon.
  EXPECT_TRUE(is_html("Text/HTML; charset=utf-8"));
  EXPECT_FALSE(is_html("text/css"));
}

}  // namespace
}  // namespace vorlind::desktop::asset_protocol
