#pragma once
// The host keys a strict key is pinned to: read from the user's OpenSSH
// known_hosts file, or, when access to it is denied, from one in a folder the
// user picks once.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell_app.h"
#include "util/result.h"

namespace vorlind::shell {

inline constexpr std::string_view kPickSshFolderTitle = "Confirm your SSH folder (choose ~/.ssh) to pin host keys";

// A path ending in "known_hosts" stays; ".ssh", or any existing directory, gets
// "known_hosts" appended; anything else stays. Idempotent.
std::filesystem::path known_hosts_path_for(const std::filesystem::path& path);

// "read <path>: <error>".
std::string known_hosts_read_error(const std::filesystem::path& path, const std::string& error);
// "no supported host keys for <a, b> were found in <path>; ..." and what to do:
// when the file lists them only under "[host]:port", how to name such a server;
// else connect once and retry.
std::string no_host_keys_error(const std::filesystem::path& path, const std::vector<std::string>& hosts);

// The fingerprints to pin for `hosts` (already normalized, not empty), never
// an empty list; or the error text the command fails with. Opens the folder
// picker through `app` (blocking this thread) at most once, with no lock held.
Result<std::vector<std::string>, std::string> pin_known_host_keys(const ShellApp& app,
                                                                  const std::vector<std::string>& hosts);

}  // namespace vorlind::shell
