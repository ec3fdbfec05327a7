#pragma once
// What a discard keeps of the refused metadata: the quarantine backup file
// beside "keys.json" (keys.json.quarantine.N.bak: format, the file's bytes in
// base64, the quarantine reason, the source path), and whatever would stand
// in the way of the new seal, moved aside whole.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/store_error.h"

namespace vorlind {

// The most bytes of a refused "keys.json" copied into its backup (as base64).
// Loading reads far less, so a larger file holds nothing the store could use.
inline constexpr std::size_t kMaxBackupSourceBytes = 64 * 1024 * 1024;

// An I/O error of one of the store's files, naming the file.
StoreError io_error_at(const std::filesystem::path& path, int error_number);

// Writes the backup under the first free number N and returns its path. A
// "keys.json" that cannot be copied into it (larger than the limit, not a
// regular file, unreadable) is moved whole to "keys.json.quarantine.N.original"
// and the backup's copy is empty; a marker that is a folder (which no file can
// replace) is moved to "keys.json.enrolled.quarantine.N.original". Nothing is
// overwritten or deleted. Every error names the file it concerns; a backup
// written before a later failure stays.
StoreResult<std::filesystem::path> back_up_refused_metadata(const std::filesystem::path& metadata_path,
                                                            const std::filesystem::path& marker_path,
                                                            std::string_view reason);

}  // namespace vorlind
