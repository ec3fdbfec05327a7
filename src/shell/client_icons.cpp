/*
 * Picks the executable that stands for a client and draws its icon through one process-wide cache,
 * so get_client_icon answers a data URL, or null when no path resolves or no picture is made.
 */
#include "shell/client_icons.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/icons/file_icon.h"
#include "shell/client_icon_cache.h"
#include "shell/commands.h"
#include "util/base64.h"
#include "util/whitespace.h"

namespace vorlind::shell {
namespace {

bool exists(std::string_view path) {
  // The system call would stop at a NUL and look at a different, shorter path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // stat follows links, and any existing entry, folders included, counts.
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0;
}

bool equals_ascii_case_blind(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; std::equal over both
    // ranges is false when the lengths differ.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

ClientIconCache& process_icon_cache() {
  // A function-local static, made on first use, initialized once even if first called
  // concurrently, and shared by every get_client_icon call.
  static ClientIconCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> resolve_client_executable(const std::optional<std::string>& path, std::string_view name,
                                                     std::string_view ssh_path) {
  if (path) {
    std::string_view trimmed = trim_unicode_whitespace(*path);
    if (exists(trimmed)) return std::string(trimmed);
  }
  std::string_view client = trim_unicode_whitespace(name);
  if ((equals_ascii_case_blind(client, "ssh") || equals_ascii_case_blind(client, "ssh.exe")) && exists(ssh_path)) {
    return std::string(ssh_path);
  }
  return std::nullopt;
}

std::optional<std::string> draw_client_icon(const std::string& resolved_path) {
  auto png = icons::file_icon_png(resolved_path);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

CommandResult get_client_icon(const CommandContext&, std::optional<std::string> path, std::string name) {
  auto resolved = resolve_client_executable(path, name);
  if (!resolved) return Json(nullptr);
  // A drawing that yields no picture is cached as nothing, so that path is never drawn again.
  auto icon = process_icon_cache().icon_for(*resolved, draw_client_icon);
  if (!icon) return Json(nullptr);
  return Json(std::move(*icon));
}

}  // namespace vorlind::shell
