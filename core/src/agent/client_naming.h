#pragma once
// Turns process image paths and other outside texts into short texts that are
// safe to show and log. Pure functions; none fails. Input that is not valid
// UTF-8 (an image path can be any bytes) is read with U+FFFD in place of the
// invalid parts.
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_records.h"

namespace vorlind {

inline constexpr std::string_view kUnidentifiedExecutable = "unidentified executable";
inline constexpr std::size_t kDisplayTextMaxChars = 240;

// Replaces control and direction characters by U+FFFD and cuts a text longer
// than 240 characters to its first 240 followed by "…".
std::string sanitize_display_text(std::string_view text);

// The last path piece (split at "/" and "\", skipping "", "." and ".."),
// sanitized; "unidentified executable" for an absent or blank path.
std::string executable_file_name(const std::optional<std::string>& path);
std::string executable_file_name(std::string_view path);

// True for shells, terminals and OpenSSH's own programs, which never name the
// program that asked for a signature.
bool is_generic_intermediary(std::string_view file_name);

// The path up to and including its first ".app" when that ends a component.
std::optional<std::string> app_bundle_path(std::string_view path);

// A name to show for the program at this path; absent for intermediaries.
std::optional<std::string> client_display_name(std::string_view path);

// The sanitized path of the requester (else the executable), cut to its
// application bundle when it lies in one.
std::optional<std::string> client_display_path(const ClientIdentity& client);

}  // namespace vorlind
