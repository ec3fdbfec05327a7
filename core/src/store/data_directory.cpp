/*
 * Derives the key store's folder from the XDG data base and names the enrollment marker that sits
 * beside the metadata file.
 */
#include "store/data_directory.h"

#include "util/user_dirs.h"
#include "util/utf8.h"

namespace vorlind {

StoreResult<std::filesystem::path> data_directory() {
  auto base = xdg_base_directory("XDG_DATA_HOME", ".local/share");
  if (!base) return unexpected(StoreError::other("no data dir"));
  return *base / "Vorlind";
}

std::filesystem::path enrollment_marker_path(const std::filesystem::path& metadata_path) {
  const auto name = metadata_path.filename();
  const std::string fallback = std::string(kMetadataFileName) + ".enrolled";
  // No final component ("/", "dir/.."): the marker goes below the path.
  if (name.empty() || name == "." || name == "..") return metadata_path / fallback;
  // Example: /a/keys.json gives /a/keys.json.enrolled; a name in /a that is not valid UTF-8 also
  // gives /a/keys.json.enrolled, and "/" gives /keys.json.enrolled.
  if (!is_valid_utf8(name.string())) return metadata_path.parent_path() / fallback;
  return metadata_path.parent_path() / (name.string() + ".enrolled");
}

}  // namespace vorlind
