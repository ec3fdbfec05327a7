#pragma once
// Client icons for the Activity view: which executable a client's icon is
// drawn from, and the drawing as a PNG data URL.
#include <optional>
#include <string>
#include <string_view>

namespace vorlind::shell {

// The OpenSSH client, whose icon stands for a client known only by the name
// "ssh" or "ssh.exe".
inline constexpr std::string_view kSshClientPath = "/usr/bin/ssh";

// `path` trimmed of white space when the rest names something that exists
// (links followed; a folder counts). Otherwise `ssh_path` when `name`, trimmed
// of white space, is "ssh" or "ssh.exe" in any ASCII letter case and that file
// exists. Otherwise nothing. A path holding a NUL character names nothing.
std::optional<std::string> resolve_client_executable(const std::optional<std::string>& path, std::string_view name,
                                                     std::string_view ssh_path = kSshClientPath);

// "data:image/png;base64," + the 32x32 RGBA PNG of the desktop's picture for
// the path; nothing when no picture could be made.
std::optional<std::string> draw_client_icon(const std::string& resolved_path);

}  // namespace vorlind::shell
