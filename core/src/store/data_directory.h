#pragma once
// Where the key store's files live: the data folder and the names of the
// files beside "keys.json".
#include <filesystem>

#include "store/store_error.h"

namespace vorlind {

inline constexpr char kMetadataFileName[] = "keys.json";

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, else the passwd
// home's .local/share; then "Vorlind". Creates nothing. Other("no data dir")
// when no home can be found.
StoreResult<std::filesystem::path> data_directory();

// The metadata file's name with ".enrolled" appended, in the same folder
// ("keys.json.enrolled" when the path has no usable name).
std::filesystem::path enrollment_marker_path(const std::filesystem::path& metadata_path);

}  // namespace vorlind
