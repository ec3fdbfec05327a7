/*
 * Collects the page's files for embedding. pack_assets walks the folder recursively, drops skipped
 * paths and sorts the rest by their forward-slash form. It then reads and Brotli-compresses each
 * file, recording its "/"-rooted path and original length. A read or compression problem throws
 * GeneratorError naming that path.
 */
#include "asset_packer.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "generator_error.h"

namespace vorlind::contextgen {
namespace fs = std::filesystem;
namespace {

bool skipped(const fs::path& relative) {
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    // Every path component is tested, so "src/.cache/x.js" and "node_modules/a/b.js" are skipped
    // as well as ".env".
    if (name.empty() || name.front() == '.' || name == "node_modules") return true;
  }
  return false;
}

std::vector<std::uint8_t> read_file(const fs::path& file, const std::string& display) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw GeneratorError(display + ": cannot be read");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, const std::string& display) {
  // The buffer holds the encoder's worst case plus a margin. out_size goes in as the capacity and
  // comes back as the compressed length.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &out_size, out.data()))
    throw GeneratorError(display + ": Brotli compression failed");
  out.resize(out_size);
  // Check the round trip here rather than serve a broken file at run time.
  std::vector<std::uint8_t> back(data.size() + 1);
  // The buffer has one byte beyond the source length. An output that decodes longer than the
  // source then either fails for lack of room or shows up as a size mismatch.
  size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &back_size, back.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != data.size() || !std::equal(data.begin(), data.end(), back.begin()))
    throw GeneratorError(display + ": Brotli round trip failed");
  return out;
}

}  // namespace

std::vector<PackedAsset> pack_assets(const fs::path& dir) {
  std::vector<PackedAsset> assets;
  if (!fs::is_directory(dir)) return assets;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(dir);
    if (skipped(relative)) {
      // Keeps the walk from descending into a skipped folder at all.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(relative);
  }
  // Comparing generic strings gives the same order on every platform, so the same input yields the
  // same asset list.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });
  for (const fs::path& relative : files) {
    const std::string path = "/" + relative.generic_string();
    const auto data = read_file(dir / relative, path);
    assets.push_back(PackedAsset{path, compress(data, path), data.size()});
  }
  return assets;
}

}  // namespace vorlind::contextgen
