#pragma once
// Whether the files of a folder may be loaded as code into our processes.
// Loading a library runs it with all of the user's rights, so only a folder
// that nobody but the user and root can change qualifies: the folder itself,
// every folder above it and every entry in it belong to root or the user and
// are not writable by others, nor by their group unless that group is the
// user's private group (the user is its only member: nobody else has it as
// primary group, nobody else is listed in it), which a umask of 002 gives
// every new folder. The same holds for the users and groups that a POSIX
// access ACL names: write granted to anyone else (through the entry and the
// mask) refuses the path, and an ACL that cannot be read refuses it too. A
// folder above it that others may write to must be sticky (as /tmp is), so
// nobody else can move or replace what lies in it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/result.h"

namespace vorlind::desktop {

// The folder's resolved path (no symbolic link left in it), to be handed to
// the loader as it is; otherwise a sentence that names the path at fault and
// why.
Result<std::filesystem::path, std::string> trusted_code_folder(const std::filesystem::path& folder, uid_t user);

// Whether `group` has the user as its only member, as the system's user and
// group databases say (false when either cannot be read).
bool is_private_group(gid_t group, uid_t user);

}  // namespace vorlind::desktop
