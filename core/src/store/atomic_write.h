#pragma once
// The one way the key store's files reach the disk: a temporary file beside
// the target, created exclusively, written, flushed, renamed over the target,
// and the folder flushed so the rename survives a power cut. The target is
// always either the old file or the complete new one.
#include <filesystem>
#include <span>
#include <string_view>

#include "store/store_error.h"

namespace vorlind {

// The target's name with its extension (after the last dot) replaced by
// "<pid>.tmp": keys.json -> keys.<pid>.tmp, keys.json.enrolled ->
// keys.json.<pid>.tmp; a name without an extension gets ".<pid>.tmp".
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target, long process_id);

StoreResult<void> write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
StoreResult<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorlind
