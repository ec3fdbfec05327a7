#include "shell/activity_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>

#include "activity/log_files.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

std::string file_error(std::string_view operation, const fs::path& path, int error_number) {
  return std::string(operation) + " " + path_text(path) + ": " + os_error_text(error_number);
}

std::string not_regular_error(const fs::path& path) { return path_text(path) + " is not a regular file"; }

// A missing source is no error: that generation does not exist yet.
Result<void, std::string> rename_generation(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return unexpected("rename " + path_text(from) + " to " + path_text(to) + ": " + last_os_error_text());
}

Result<void, std::string> rotate(const fs::path& live_file, LogMoves& moves) {
  const auto files = log_file_set(live_file);
  return moves.during_move([&]() -> Result<void, std::string> {
    // Generation 1 replaces 2 only when there is one: after a rotation cut
    // short between its renames, 2 holds the only older lines.
    if (auto older = rename_generation(files[1], files[2]); !older) return older;
    return rename_generation(files[0], files[1]);
  });
}

// The live file opened for appending, created when missing. Never waits (a
// FIFO opened for reading and writing, or without blocking, does not wait
// for a peer), and anything but a regular file is refused naming the path.
// Read access serves the look at the last byte.
Result<UniqueFd, std::string> open_for_append(const fs::path& live_file) {
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(live_file.c_str(), O_RDWR | kFlags, 0600));
  if (!fd.valid() && errno == EACCES) fd.reset(::open(live_file.c_str(), O_WRONLY | kFlags, 0600));
  if (!fd.valid()) {
    const int error = errno;
    struct stat info {};
    if (::stat(live_file.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      return unexpected(not_regular_error(live_file));
    }
    return unexpected(file_error("open", live_file, error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(file_error("open", live_file, errno));
  if (!S_ISREG(info.st_mode)) return unexpected(not_regular_error(live_file));
  return fd;
}

// False only when the file's last byte could be read and is not a line feed.
bool ends_at_line_start(int fd, off_t size) {
  if (size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

Result<void, std::string> write_all(int fd, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(file_error("write", path, n < 0 ? errno : ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Log files are almost all ASCII: skip that part eight bytes at a time and
// validate from the first byte that is not (a character boundary).
bool is_utf8(std::string_view text) {
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos == text.size() || is_valid_utf8(text.substr(pos));
}

// A generation opened for reading: regular files only, never waiting.
std::optional<UniqueFd> open_for_reading(const fs::path& path, std::uint64_t& size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// The bytes [offset, offset + length) of the file, or fewer when it has
// become shorter; nothing when reading fails.
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The first read from a file's end; each further read goes twice as far
// back, up to kLargestReadBlock, so a reader that wants a few entries reads a
// few pages and one that wants many makes few reads.
constexpr std::size_t kFirstReadBlock = 64 * 1024;
constexpr std::size_t kLargestReadBlock = 1024 * 1024;

}  // namespace

std::uint64_t LogMoves::settled() const {
  for (;;) {
    const std::uint64_t count = count_.load();
    if (count % 2 == 0) return count;
    count_.wait(count);
  }
}

Result<LogAppender::OpenFile*, std::string> LogAppender::current(std::uint64_t& size) {
  if (file_) {
    // The path must still name the open file; otherwise the open one was
    // removed, rotated or replaced, and is no longer the log.
    struct stat named {};
    if (::stat(live_file_.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == file_->device &&
        named.st_ino == file_->inode) {
      size = static_cast<std::uint64_t>(named.st_size);
      return &*file_;
    }
    file_.reset();
  }
  auto opened = open_for_append(live_file_);
  if (!opened) return unexpected(std::move(opened.error()));
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return unexpected(file_error("open", live_file_, errno));
  file_.emplace(OpenFile{std::move(*opened), info.st_dev, info.st_ino, std::nullopt});
  size = static_cast<std::uint64_t>(info.st_size);
  return &*file_;
}

Result<void, std::string> LogAppender::append(std::string_view json_object, LogMoves& moves) {
  std::uint64_t size = 0;
  auto opened = current(size);
  if (!opened) return unexpected(std::move(opened.error()));
  OpenFile& file = **opened;
  // The last byte needs a look only when someone else wrote the file's end.
  const bool line_start =
      size == 0 || file.own_end == size || ends_at_line_start(file.fd.get(), static_cast<off_t>(size));
  const std::uint64_t line_size = json_object.size() + (line_start ? 1 : 2);
  // Rotate when the line would take the live file past the limit; the line
  // then starts a new live file (a line longer than the limit is written to
  // an empty one all the same).
  if (size > 0 && size + line_size > kLogRotationBytes) {
    file_.reset();
    if (auto rotated = rotate(live_file_, moves); !rotated) return rotated;
    return append(json_object, moves);
  }

  std::string line;
  line.reserve(line_size);
  if (!line_start) line.push_back('\n');
  line.append(json_object);
  line.push_back('\n');
  if (auto written = write_all(file.fd.get(), live_file_, line); !written) {
    // Only this program appends (one per user), so the file's end is ours.
    while (::ftruncate(file.fd.get(), static_cast<off_t>(size)) != 0 && errno == EINTR) {
    }
    file.own_end.reset();
    return written;
  }
  file.own_end = size + line.size();
  return {};
}

void LogAppender::close() { file_.reset(); }

Result<void, std::string> append_log_line(const fs::path& live_file, std::string_view json_object, LogMoves& moves) {
  LogAppender appender(live_file);
  return appender.append(json_object, moves);
}

LogSnapshot LogSnapshot::open(const fs::path& live_file, const LogMoves& moves, const LogReadPauses& pauses) {
  const auto paths = log_file_set(live_file);
  for (;;) {
    const std::uint64_t before = moves.settled();
    LogSnapshot snapshot;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::uint64_t size = 0;
      if (auto fd = open_for_reading(paths[i], size)) snapshot.files_[i] = File{std::move(*fd), size};
      if (pauses.after_opening) pauses.after_opening(i);
    }
    if (moves.unchanged_since(before)) return snapshot;
  }
}

namespace {

// Hands the lines of the file's last kLogRotationBytes bytes (of the size it
// had when opened) to `take`, from the last to the first, reading from the
// end only as far back as needed: stops as soon as `take` says the reader
// has what it needs (true), without reading the older part. The unterminated
// line after the last line feed (perhaps still being written) is handed over
// only when it is valid UTF-8. When the whole lines read so far are not valid
// UTF-8, or the file cannot be read, `give_back` is called to forget what
// this file gave, and the file is passed over (false).
template <typename Take, typename GiveBack>
bool read_file_from_end(int fd, std::uint64_t size, Take& take, GiveBack& give_back) {
  // One byte before the window tells whether it starts at a line's start.
  const std::uint64_t window_start = size > kLogRotationBytes ? size - kLogRotationBytes - 1 : 0;
  std::uint64_t end = size;  // of the part not read yet
  std::size_t block = kFirstReadBlock;
  bool at_file_end = true;   // the unterminated last line is still to be found
  // The end of a line whose start lies further back (up to and including its
  // line feed), left over from the block read last.
  std::string carry;
  // The unterminated last line, when it is valid UTF-8, until the whole lines
  // before it have been read and checked.
  std::optional<std::string> unended_last;
  while (true) {
    const std::uint64_t from = end - window_start > block ? end - block : window_start;
    auto bytes = read_range(fd, from, static_cast<std::size_t>(end - from));
    if (!bytes || (!at_file_end && bytes->size() != end - from)) {
      give_back();
      return false;
    }
    const bool window_begins = from == window_start;
    std::string text = std::move(*bytes);
    text += carry;
    carry.clear();
    std::size_t first = 0;  // where the first whole line starts
    if (window_begins && from > 0) {
      const std::size_t newline = text.find('\n');
      first = newline == std::string::npos ? text.size() : newline + 1;
    }
    std::size_t lines_end = text.size();
    if (at_file_end) {
      const std::size_t newline = text.rfind('\n');
      if ((newline == std::string::npos || newline < first) && !window_begins) {
        // No line ends in this block: its lines start further back.
        carry = std::move(text);
        end = from;
        block = std::min(block * 2, kLargestReadBlock);
        continue;
      }
      lines_end = newline == std::string::npos || newline < first ? first : newline + 1;
      at_file_end = false;
      // Taken only once the whole lines before it prove valid, as the rest
      // of the file's entries are.
      if (const std::string_view last = std::string_view(text).substr(lines_end); !last.empty() && is_utf8(last)) {
        unended_last = std::string(last);
      }
    }
    if (!window_begins) {
      const std::size_t newline = text.find('\n');
      if (newline == std::string::npos || newline >= lines_end) {
        carry = text.substr(0, lines_end);
        end = from;
        block = std::min(block * 2, kLargestReadBlock);
        continue;
      }
      first = newline + 1;
      carry = text.substr(0, first);
    }
    const std::string_view whole = std::string_view(text).substr(first, lines_end > first ? lines_end - first : 0);
    if (!is_utf8(whole)) {
      give_back();
      return false;
    }
    if (unended_last) {
      const std::string last = std::move(*unended_last);
      unended_last.reset();
      if (take(last)) return true;
    }
    // Whole lines from the last to the first; the line feed that ends the
    // last one does not start an empty line after it.
    if (!whole.empty()) {
      std::string_view rest = whole.substr(0, whole.size() - 1);
      for (bool more = true; more;) {
        const std::size_t newline = rest.rfind('\n');
        more = newline != std::string_view::npos;
        if (take(more ? rest.substr(newline + 1) : rest)) return true;
        if (more) rest = rest.substr(0, newline);
      }
    }
    if (window_begins) return false;
    end = from;
    block = std::min(block * 2, kLargestReadBlock);
  }
}

}  // namespace

std::optional<UtcTimestamp> written_time(std::string_view line) {
  constexpr std::string_view kStart = R"({"ts":")";
  const std::size_t end = line.find('"', kStart.size());
  if (!line.starts_with(kStart) || end == std::string_view::npos) return std::nullopt;
  return parse_rfc3339(line.substr(kStart.size(), end - kStart.size()));
}

std::vector<ActivityEntry> LogSnapshot::newest_entries(std::size_t limit,
                                                       const std::function<bool(const ActivityEntry&)>& keep,
                                                       std::string_view skip_kind,
                                                       const LogReadPauses& pauses) const {
  // Entries kept, in the order read (the newest written first).
  std::vector<ActivityEntry> entries;
  entries.reserve(limit == 0 ? 1024 : std::min<std::size_t>(limit, 1024));
  // The `limit` newest time stamps among `entries`, the oldest of them on top.
  std::priority_queue<UtcTimestamp, std::vector<UtcTimestamp>, std::greater<>> newest;
  // The oldest time stamp of the lines read so far. A line not read yet was
  // written before every line read, so its time stamp is at most this one
  // plus kLongestLineDelay.
  std::optional<UtcTimestamp> oldest_read;
  auto count_in = [&](const UtcTimestamp& ts) {
    if (limit == 0) return;
    if (newest.size() < limit) {
      newest.push(ts);
    } else if (newest.top() < ts) {
      newest.pop();
      newest.push(ts);
    }
  };
  // True once no line further back can be among the `limit` newest.
  auto complete = [&] {
    if (limit == 0 || newest.size() < limit || !oldest_read) return false;
    const UtcTimestamp latest_unread{oldest_read->seconds + kLongestLineDelay.count(), oldest_read->nanos};
    return newest.top() >= latest_unread;
  };
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!skip_kind.empty() && written_with_kind(line, skip_kind)) {
      // Passed over without parsing; its time stamp still tells how far back
      // the reader must look.
      if (auto ts = written_time(line)) oldest_read = oldest_read ? std::min(*oldest_read, *ts) : *ts;
      return complete();
    }
    auto entry = read_activity_entry(line);
    if (!entry.ok()) return false;
    const UtcTimestamp ts = entry.value().ts;
    oldest_read = oldest_read ? std::min(*oldest_read, ts) : ts;
    if (keep(entry.value())) {
      count_in(ts);
      entries.push_back(std::move(entry.value()));
    }
    return complete();
  };
  for (std::size_t generation = 0; generation < files_.size(); ++generation) {
    const auto& file = files_[generation];
    if (!file) continue;
    if (pauses.before_reading) pauses.before_reading(generation);
    const std::size_t entries_before = entries.size();
    const std::optional<UtcTimestamp> oldest_before = oldest_read;
    auto give_back = [&] {
      entries.resize(entries_before);
      oldest_read = oldest_before;
      newest = {};
      for (const ActivityEntry& entry : entries) count_in(entry.ts);
    };
    if (read_file_from_end(file->fd.get(), file->size, take, give_back)) break;
  }
  // Newest first by time; entries of the same time in the order written.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ActivityEntry& a, const ActivityEntry& b) { return a.ts > b.ts; });
  if (limit != 0 && entries.size() > limit) entries.resize(limit);
  return entries;
}

std::vector<ActivityEntry> read_newest_entries(const fs::path& live_file, const LogMoves& moves, std::size_t limit,
                                               const std::function<bool(const ActivityEntry&)>& keep,
                                               std::string_view skip_kind, const LogReadPauses& pauses) {
  return LogSnapshot::open(live_file, moves, pauses).newest_entries(limit, keep, skip_kind, pauses);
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
