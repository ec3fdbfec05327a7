/*
 * Turns image paths into short texts for display. sanitize_display_text is the last step of every
 * text returned here. executable_file_name picks the last real path piece, and
 * is_generic_intermediary filters shells and SSH tools by that piece. client_display_name combines
 * both with app_bundle_path, so a program inside a ".app" bundle is shown by the bundle's name,
 * and client_display_path shows the requester's path, else the executable's.
 */
#include "agent/client_naming.h"

#include <algorithm>
#include <array>

#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {
namespace {

// Control characters, and the characters that reorder or break displayed
// text (bidirectional marks, embeddings, overrides and isolates, line and
// paragraph separators).
bool is_unsafe_display_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

constexpr std::array<std::string_view, 29> kGenericIntermediaries = {
    "sh",   "ssh",   "scp",    "zsh",    "ksh",     "csh",     "cmd",     "git",     "sshd",       "sftp",
    "bash", "fish",  "dash",   "tcsh",   "pwsh",    "tmux",    "node",    "init",    "login",      "screen",
    "script", "ssh-add", "conhost", "wslhost", "launchd", "systemd", "ssh-keygen", "powershell", "loginwindow",
};

}  // namespace

std::string sanitize_display_text(std::string_view text) {
  std::string out;
  // Only a capacity hint: at most 240 characters of up to 4 bytes each, plus 3 bytes for the
  // ellipsis.
  out.reserve(std::min(text.size(), kDisplayTextMaxChars * 4) + 3);
  std::size_t count = 0;
  for (char32_t c : decode_utf8(text)) {
    // The check runs before appending, so a text of exactly 240 characters is kept whole; the
    // ellipsis is added only when a 241st character exists.
    if (count == kDisplayTextMaxChars) {
      append_utf8(out, U'\u2026');
      break;
    }
    append_utf8(out, is_unsafe_display_char(c) ? U'\uFFFD' : c);
    ++count;
  }
  return out;
}

std::string executable_file_name(const std::optional<std::string>& path) {
  if (!path) return std::string(kUnidentifiedExecutable);
  return executable_file_name(std::string_view(*path));
}

std::string executable_file_name(std::string_view path) {
  // Invalid bytes are replaced first; '/' and '\\' are single ASCII bytes that cannot occur inside
  // a multi-byte sequence, so scanning bytes for them is sound.
  const std::string text = is_valid_utf8(path) ? std::string(path) : utf8_lossy(path);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::string(kUnidentifiedExecutable);

  std::size_t end = trimmed.size();
  // Pieces are tried from the end: for "a/.." the piece ".." is skipped, end moves before the '/',
  // and "a" is returned; a trailing slash likewise gives an empty piece that is skipped.
  while (true) {
    std::size_t start = end;
    while (start > 0 && !is_path_separator(trimmed[start - 1])) --start;
    const std::string_view piece = trimmed.substr(start, end - start);
    if (!piece.empty() && piece != "." && piece != "..") return sanitize_display_text(piece);
    if (start == 0) break;
    end = start - 1;
  }
  // Reached only when every piece is empty, "." or "..", e.g. "/", and then the whole trimmed text
  // is shown.
  return sanitize_display_text(trimmed);
}

bool is_generic_intermediary(std::string_view file_name) {
  if (file_name.empty()) return false;
  // Only a lowercase ".exe" is stripped; the rest is then compared ignoring ASCII case, so
  // "BASH.exe" matches while "bash.EXE" does not.
  if (file_name.size() >= 4 && file_name.ends_with(".exe")) {
    file_name.remove_suffix(4);
    if (file_name.empty()) return false;
  }
  std::string lowered(file_name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kGenericIntermediaries.begin(), kGenericIntermediaries.end(), lowered) !=
         kGenericIntermediaries.end();
}

std::optional<std::string> app_bundle_path(std::string_view path) {
  // Only the first ".app" is tried: in "/x.apple/Y.app/bin" it is followed by 'l', so no bundle is
  // reported.
  const std::size_t pos = path.find(".app");
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t end = pos + 4;
  if (end == path.size() || is_path_separator(path[end])) return std::string(path.substr(0, end));
  return std::nullopt;
}

std::optional<std::string> client_display_name(std::string_view path) {
  std::string name = executable_file_name(path);
  if (is_generic_intermediary(name) || name == kUnidentifiedExecutable) return std::nullopt;

  const std::optional<std::string> bundle = app_bundle_path(path);
  if (!bundle) return name;

  const std::string_view bundle_path(*bundle);
  // The bundle path ends with ".app", so rfind finds that same occurrence;
  // "/Applications/Term.app/Contents/MacOS/t" gives the bundle name "Term".
  const std::size_t app = bundle_path.rfind(".app");
  std::size_t start = app;
  while (start > 0 && !is_path_separator(bundle_path[start - 1])) --start;
  const std::string_view bundle_name = bundle_path.substr(start, app - start);
  // A component that is only ".app" has an empty name, so the executable's name is used.
  if (bundle_name.empty()) return name;

  std::string shown = sanitize_display_text(bundle_name);
  // The bundle name is filtered too: "ssh.app" gives "ssh", which is an intermediary, so nothing
  // is shown.
  if (is_generic_intermediary(shown)) return std::nullopt;
  return shown;
}

std::optional<std::string> client_display_path(const ClientIdentity& client) {
  // Unlike client_display_name, the whole path is shown, not just its last piece, cut at the
  // bundle when there is one.
  const std::optional<std::string>& path = client.requester ? client.requester : client.executable;
  if (!path) return std::nullopt;
  if (std::optional<std::string> bundle = app_bundle_path(*path)) return sanitize_display_text(*bundle);
  return sanitize_display_text(*path);
}

}  // namespace vorlind
