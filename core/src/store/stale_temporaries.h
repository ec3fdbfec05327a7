#pragma once
// Clean-up after killed writers: write_atomically names its temporary file
// after the writing process (atomic_temporary_path). A writer killed between
// creating and renaming it leaves the file behind; once no process with that
// pid is alive nobody will finish or remove it.
#include <filesystem>

namespace vorlind {

// Removes the regular files named atomic_temporary_path(target, pid) beside
// `target` whose pid is not alive (and is not this process). Best effort:
// a file that cannot be removed stays, and nothing is reported.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace vorlind
