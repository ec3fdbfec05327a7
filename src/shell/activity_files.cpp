#include "shell/activity_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "activity/log_files.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Log files are almost all ASCII: skip that part eight bytes at a time and
// validate from the first byte that is not (a character boundary).
bool whole_file_is_utf8(std::string_view text) {
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos == text.size() || is_valid_utf8(text.substr(pos));
}

}  // namespace

Result<void, std::string> append_log_line(const std::filesystem::path& live_file, std::string_view json_object) {
  // Rotate when the line would take the live file past the limit.
  struct stat info {};
  if (::stat(live_file.c_str(), &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) + json_object.size() + 1 > kLogRotationBytes) {
    auto files = log_file_set(live_file);
    ::unlink(files[2].c_str());  // may fail; the rename below replaces it anyway
    if (::rename(files[1].c_str(), files[2].c_str()) != 0 && errno != ENOENT) {
      return unexpected(last_os_error_text());
    }
    if (::rename(files[0].c_str(), files[1].c_str()) != 0 && errno != ENOENT) {
      return unexpected(last_os_error_text());
    }
  }
  int fd = ::open(live_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(last_os_error_text());
  std::string line;
  line.reserve(json_object.size() + 1);
  line.append(json_object);
  line.push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = last_os_error_text();
      ::close(fd);
      return unexpected(std::move(text));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return unexpected(last_os_error_text());
  return {};
}

std::vector<ActivityEntry> read_newest_entries(const std::filesystem::path& live_file, std::size_t limit,
                                               const std::function<bool(const ActivityEntry&)>& keep,
                                               std::string_view skip_kind) {
  std::vector<ActivityEntry> entries;
  entries.reserve(limit == 0 ? 1024 : std::min<std::size_t>(limit, 1024));
  for (const auto& file : log_file_set(live_file)) {
    auto content = read_whole_file(file);
    if (!content || !whole_file_is_utf8(*content)) continue;
    std::string_view text = *content;
    // A line feed at the very end does not start an empty last line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t end = text.size();
    bool more = !content->empty();
    while (more) {
      std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
      more = newline != std::string_view::npos;
      std::string_view line = text.substr(begin, end - begin);
      end = newline;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!skip_kind.empty() && written_with_kind(line, skip_kind)) continue;
      auto entry = read_activity_entry(line);
      if (!entry.ok() || !keep(entry.value())) continue;
      entries.push_back(std::move(entry.value()));
      if (entries.size() == limit) return entries;
    }
  }
  return entries;
}

bool written_with_kind(std::string_view line, std::string_view kind) {
  constexpr std::string_view kStart = R"({"ts":")";
  constexpr std::string_view kKind = R"(,"kind":")";
  if (!line.starts_with(kStart)) return false;
  std::size_t ts_end = line.find_first_of("\"\\", kStart.size());
  if (ts_end == std::string_view::npos || line[ts_end] != '"') return false;
  std::string_view rest = line.substr(ts_end + 1);
  if (!rest.starts_with(kKind)) return false;
  rest.remove_prefix(kKind.size());
  if (!rest.starts_with(kind) || rest.size() < kind.size() + 2 || rest[kind.size()] != '"') return false;
  char after = rest[kind.size() + 1];
  return after == ',' || after == '}';
}

}  // namespace vorlind::shell
