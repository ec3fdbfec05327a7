#pragma once
// Brotli-compresses the page's files for the embedded asset table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlind::contextgen {

struct PackedAsset {
  std::string path;                     // "/index.html"
  std::vector<std::uint8_t> brotli;
  std::size_t size = 0;                 // source length
};

// Every regular file below `dir` (hidden files and node_modules skipped), in
// path order. A missing or empty folder gives no assets: the page may not be
// built yet. Same input, same output: fixed compression settings.
std::vector<PackedAsset> pack_assets(const std::filesystem::path& dir);

}  // namespace vorlind::contextgen
