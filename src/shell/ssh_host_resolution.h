#pragma once
// How OpenSSH names a server the user typed: `ssh -G` prints the host name it
// connects to, the port and the HostKeyAlias, which decide the name that
// known_hosts records the server's key under. Asked only when known_hosts
// lists no key for a typed name, to say which name it does use.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlind::shell {

inline constexpr std::string_view kSshProgram = "/usr/bin/ssh";

// What `ssh -G NAME` prints for the three settings.
struct SshDestination {
  std::string hostname;
  std::string port;
  std::optional<std::string> host_key_alias;

  // The name known_hosts records the server's key under: the alias, else the
  // host name, as "[hostname]:port" on a port other than 22.
  std::string known_hosts_name() const;
};

// A name `ssh -G` may be asked about: ASCII letters, digits, ".", "-" and
// "_", not starting with "-" (never read as an option), at most 253 bytes.
bool is_plain_host_name(std::string_view name);

struct SshQueryLimits {
  std::chrono::milliseconds time = std::chrono::seconds(5);
  std::size_t output_bytes = 1024 * 1024;
};

// Runs `ssh [-F HOME/.ssh/config] -G -- NAME` (no shell, standard input from
// /dev/null, its own process group, HOME set to `home`) and reads its answer.
// OpenSSH reads ~/.ssh/config from the passwd entry's home and ignores HOME:
// when `home` is another folder, that folder's config is named with -F (or
// "-F none" when it has none), so the answer belongs to the same home as the
// known_hosts file that was read. A name that is not a plain host name is
// never passed. The error says what failed: ssh missing or not started, no
// answer within the time limit (the process group is then killed), more
// output than the limit, a failed exit with the first line ssh wrote to
// standard error, or an answer without a host name or port.
Result<SshDestination, std::string> resolve_ssh_destination(std::string_view name, const std::filesystem::path& home,
                                                            const std::filesystem::path& ssh = kSshProgram,
                                                            SshQueryLimits limits = {});

}  // namespace vorlind::shell
