// The embedded asset table built by the generator from the fixture page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/context/app_context.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// An unreadable file reads as empty.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture page's folder, supplied by the build through VORLIND_FIXTURE_ASSETS.
const fs::path kFixture = VORLIND_FIXTURE_ASSETS;

TEST(FixtureAssets, EveryFileIsEmbeddedAndRoundTrips) {
  const AppContext context = generated_context(embedded_assets());
  std::vector<std::string> paths;
  // The table lists files in path order, each with a leading '/'.
  for (const EmbeddedAsset& file : context.assets.files()) paths.emplace_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/icon.png", "/index.html", "/main.js", "/styles.css"}));

  struct Case {
    const char* path;
    const char* content_type;
  };
  for (const Case& c : {Case{"/icon.png", "image/png"}, Case{"/index.html", "text/html"},
                        Case{"/main.js", "text/javascript"}, Case{"/styles.css", "text/css"}}) {
    auto asset = context.asset(c.path);
    ASSERT_TRUE(asset.ok()) << c.path;
    // c.path + 1 skips the leading '/' to find the file in the fixture folder.
    EXPECT_EQ(asset->bytes, read_file(kFixture / (c.path + 1))) << c.path;
    EXPECT_EQ(asset->content_type, c.content_type);
  }
  // The window's url is relative; it names the asset "/index.html".
  EXPECT_TRUE(context.asset(context.main_window().url).ok());
  // A path not in the table is NotFound, not Corrupt.
  EXPECT_EQ(context.asset("/missing.html").error(), AssetError::NotFound);
}

// The text files are stored compressed: no 16-byte run of their source text
// appears in the stored bytes.
TEST(FixtureAssets, CompressedTableDoesNotHoldTheSourceText) {
  const EmbeddedAssets assets = embedded_assets();
  for (const char* name : {"/index.html", "/main.js", "/styles.css"}) {
    const auto source = read_file(kFixture / (name + 1));
    // At least 16 bytes, so every file is checked with one window or more.
    ASSERT_GE(source.size(), 16u);
    for (const EmbeddedAsset& file : assets.files()) {
      // Windows of 16 bytes start every 4 bytes, and each is searched for in every stored file,
      // not only its own.
      for (std::size_t at = 0; at + 16 <= source.size(); at += 4) {
        const auto found = std::search(file.brotli.begin(), file.brotli.end(), source.begin() + at,
                                       source.begin() + at + 16);
        ASSERT_EQ(found, file.brotli.end()) << name << " text at " << at << " found in " << file.path;
      }
    }
  }
}

TEST(FixtureAssets, PolicyHashTables) {
  const EmbeddedAssets assets = embedded_assets();
  // With no inline scripts in the fixture page, no hashes are recorded, but index.html still has
  // its own entry, which is empty.
  EXPECT_TRUE(assets.global_script_hashes().empty());
  ASSERT_EQ(assets.inline_hashes().size(), 1u);
  EXPECT_TRUE(assets.inline_hashes().at("/index.html").empty());
}

}  // namespace
}  // namespace vorlind
