#pragma once
// The last step of an atomic replace: flushing the folder so the rename
// itself survives a power cut.
#include <filesystem>

namespace vorlind {

// Flushes `folder` after `written` was renamed into it. Once that rename has
// succeeded the file is written: readers see the new content, and callers act
// on it (a key that a new "keys.json" lists must stay in the TPM). A failure
// here only means the rename may not be on disk yet, so it is reported on
// standard error and never returned as a failed write.
void sync_folder_after_rename(const std::filesystem::path& folder, const std::filesystem::path& written);

}  // namespace vorlind
