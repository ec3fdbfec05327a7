#pragma once
// Whether the files of a folder may be loaded as code into our processes.
// Loading a library runs it with all of the user's rights, so only a folder
// that nobody but the user and root can change qualifies: the folder itself,
// every folder above it and every entry in it belong to root or the user and
// are not writable by their group or by others. A folder above it that
// others may write to must be sticky (as /tmp is), so nobody else can move or
// replace what lies in it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/result.h"

namespace vorlind::desktop {

// The folder's resolved path (no symbolic link left in it), to be handed to
// the loader as it is; otherwise a sentence that names the path at fault and
// why.
Result<std::filesystem::path, std::string> trusted_code_folder(const std::filesystem::path& folder, uid_t user);

}  // namespace vorlind::desktop
