#pragma once
// The web page's files, compiled into the program Brotli-compressed and looked
// up by their path ("/index.html", "/main.js", "/styles.css", "/icon.png").
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vorlind {

struct EmbeddedAsset {
  std::string_view path;                    // "/index.html"
  std::span<const std::uint8_t> brotli;     // compressed bytes, static storage
  std::size_t size = 0;                     // decompressed length
};

// A served file: the decompressed bytes and the content type of its extension.
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

enum class AssetError { NotFound, Corrupt };

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  EmbeddedAssets(std::vector<EmbeddedAsset> files, std::vector<std::string> global_script_hashes,
                 std::map<std::string, std::vector<std::string>> inline_hashes);

  // path is the asset's path; a missing leading "/" is added ("index.html").
  Result<Asset, AssetError> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  const std::vector<EmbeddedAsset>& files() const { return files_; }

  // CSP sources the framework adds to script-src for every page, and the
  // hashes of inline content per HTML page (none: the page has no inline code).
  const std::vector<std::string>& global_script_hashes() const { return global_script_hashes_; }
  const std::map<std::string, std::vector<std::string>>& inline_hashes() const { return inline_hashes_; }

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  std::vector<EmbeddedAsset> files_;  // sorted by path
  std::vector<std::string> global_script_hashes_;
  std::map<std::string, std::vector<std::string>> inline_hashes_;
};

// The table of this build, assembled from generated constants; cannot fail.
EmbeddedAssets embedded_assets();

// Content type by the path's extension ("application/octet-stream" when unknown).
std::string_view content_type_for_path(std::string_view path);

// Brotli decompression of one stored asset; fails when the data is not a
// complete stream of exactly `expected_size` bytes.
Result<std::vector<std::uint8_t>, AssetError> decompress_asset(const EmbeddedAsset& asset);

}  // namespace vorlind
