#include "platform/pipe/process_info.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "util/utf8.h"

namespace vorlind::platform {
namespace {

// Reads until end of file and retries reads cut short by a signal. Once more than 2^20 bytes have
// gathered it stops and returns what it has, so a huge file comes back truncated rather than
// refused. A failed open or read gives nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  return text;
}

// from_chars must consume the whole text: "7" gives 7, while "7x", "-3" and "" give nothing. A
// value above 4294967295 fails as out of range.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Skips leading separators, returns the run up to the next separator, and leaves `text` starting
// at that separator, so " S 7" returns "S" and leaves " 7". When only separators remain, it
// empties `text` and returns an empty field, which callers treat as missing.
std::string_view next_field(std::string_view& text) {
  std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  std::size_t end = text.find_first_of(" \t\n");
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

}  // namespace

// Starts after the last ')' because the command name in parentheses may itself hold ") ". The next
// field is the state and the one after it is the parent, so "42 (a) b) (c) R 1234 1 1" gives 1234.
std::optional<std::uint32_t> parse_stat_parent(const std::string& stat_text) {
  std::size_t close = stat_text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat_text);
  rest.remove_prefix(close + 1);
  if (next_field(rest).empty()) return std::nullopt;  // state
  return parse_u32(next_field(rest));
}

// Looks for the first line that starts with "Uid:". The first number after it is the real uid and
// is skipped; the second is the effective uid, so "Uid:\t1000\t1001..." gives 1001. A Uid line
// with only one number gives nothing.
std::optional<std::uint32_t> parse_status_effective_uid(const std::string& status_text) {
  std::string_view text(status_text);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    line.remove_prefix(4);
    if (next_field(line).empty()) return std::nullopt;  // real uid
    return parse_u32(next_field(line));
  }
  return std::nullopt;
}

std::optional<std::string> ProcfsProcessInfo::image_path(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  const auto link = root_ / std::to_string(pid) / "exe";
  // The buffer holds one byte more than the limit, so a target of exactly kMaxImagePathBytes can
  // be told from a longer one that readlink cut off. A length of 0 or one above the limit counts
  // as unreadable.
  std::vector<char> buffer(kMaxImagePathBytes + 1);
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) > kMaxImagePathBytes) return std::nullopt;
  std::string_view target(buffer.data(), static_cast<std::size_t>(length));
  // The kernel marks an executable replaced or removed since the process
  // started (an upgrade of bash, say); the path is what comes before.
  constexpr std::string_view kDeleted = " (deleted)";
  // Only one suffix is removed, and only when some text comes before it: "/opt/a (deleted)
  // (deleted)" keeps one, and a target that is exactly " (deleted)" stays whole.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  return utf8_lossy(target);
}

std::optional<std::uint32_t> ProcfsProcessInfo::parent_pid(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  auto text = read_small_file(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  return parse_stat_parent(*text);
}

std::optional<std::uint32_t> ProcfsProcessInfo::user_id(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  auto text = read_small_file(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  return parse_status_effective_uid(*text);
}

}  // namespace vorlind::platform
