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
// "no supported host keys for <a, b> were found in <path>" and, for each of
// the hosts, what to do: when the file lists it only under "[host]:port", how
// to name such a server; for a pattern, that servers are recorded under their
// own names; when ssh (asked with `home`'s configuration) records it under
// another name (a HostName, a HostKeyAlias, a port, lower case), which name,
// and how a HostKeyAlias makes it the typed one; else connect once and retry,
// with a note when ssh could not be asked.
std::string no_host_keys_error(const std::filesystem::path& path, const std::vector<std::string>& hosts,
                               const std::filesystem::path& home);

// The fingerprints to pin for `hosts` (already normalized, not empty), never
// an empty list; or the error text the command fails with, also when any one
// of the hosts has no key in the file. Opens the folder picker through `app`
// (blocking this thread) at most once, with no lock held.
Result<std::vector<std::string>, std::string> pin_known_host_keys(const ShellApp& app,
                                                                  const std::vector<std::string>& hosts);

}  // namespace vorlind::shell
