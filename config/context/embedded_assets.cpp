/*
 * Keeps the asset list sorted by path so that lookups can binary-search it. Each get normalises
 * the path, finds the entry, and Brotli-decodes its bytes into a fresh buffer of the recorded
 * size; nothing decoded is cached. The content type comes from the path's extension alone.
 */
#include "config/context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vorlind {

EmbeddedAssets::EmbeddedAssets(std::vector<EmbeddedAsset> files,
                               std::vector<std::string> global_script_hashes,
                               std::map<std::string, std::vector<std::string>> inline_hashes)
    : files_(std::move(files)),
      global_script_hashes_(std::move(global_script_hashes)),
      inline_hashes_(std::move(inline_hashes)) {
  // Sorting is what makes the lower_bound in find valid. With two entries of the same path,
  // std::sort is not stable, so which one find returns is unspecified.
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  std::string key;
  // A missing leading slash is added: "index.html" becomes "/index.html", and an empty path
  // becomes "/".
  if (path.empty() || path.front() != '/') key = "/";
  key += path;
  const auto it = std::lower_bound(files_.begin(), files_.end(), key,
                                   [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  // lower_bound yields the first entry not below the key, so the equality test is what tells an
  // exact hit from a miss.
  return it != files_.end() && it->path == key ? &*it : nullptr;
}

bool EmbeddedAssets::contains(std::string_view path) const { return find(path) != nullptr; }

Result<Asset, AssetError> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr) return unexpected(AssetError::NotFound);
  auto bytes = decompress_asset(*asset);
  if (!bytes) return unexpected(bytes.error());
  return Asset{std::move(*bytes), std::string(content_type_for_path(asset->path))};
}

Result<std::vector<std::uint8_t>, AssetError> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::uint8_t empty_target = 0;  // an empty file still needs a valid pointer
  // decoded_size goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t decoded_size = out.size();
  // A one-shot decode into a buffer of the recorded size: a stream that is
  // longer, shorter or damaged is refused instead of served.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), asset.brotli.data(), &decoded_size, out.empty() ? &empty_target : out.data());
  // For example, with a recorded size of 1000, a stream that decodes to 900 bytes succeeds in
  // Brotli but leaves decoded_size at 900, so the asset is reported as Corrupt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size)
    return unexpected(AssetError::Corrupt);
  return out;
}

std::string_view content_type_for_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot counts only if it falls after the last slash. "/v1.2/file" has its dot at 3 and its
  // slash at 5, so it is served as octet-stream. "/file." yields an empty extension, which no
  // entry matches.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // The extension is lower-cased first, so "/main.JS" is served as text/javascript.
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : kTypes)
    if (extension == ext) return type;
  return "application/octet-stream";
}

}  // namespace vorlind
