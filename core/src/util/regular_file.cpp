/*
 * Reads a small file under a byte limit. The prefix reader opens without blocking, refuses
 * anything but a regular file, and asks for at most one byte past the limit to learn whether the
 * file was cut. The whole-file reader turns a cut prefix into a TooLarge failure. System failures
 * carry errno and its text, and ENOENT is sorted as NotFound.
 */
#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace vorlind {
namespace {

// The text here is the system's message alone; the path travels separately in `path`.
FileReadFailure system_failure(int error_number, const std::filesystem::path& path) {
  FileReadFailure failure;
  failure.path = path;
  failure.kind = error_number == ENOENT ? FileReadFailure::Kind::NotFound : FileReadFailure::Kind::System;
  failure.error_number = error_number;
  failure.text = os_error_text(error_number);
  return failure;
}

}  // namespace

std::string file_too_large_text(const std::filesystem::path& path, std::size_t max_bytes) {
  return utf8_lossy(path.string()) + " is larger than " + std::to_string(max_bytes) + " bytes";
}

Result<FilePrefix, FileReadFailure> read_regular_file_prefix(const std::filesystem::path& path,
                                                             RegularFileOptions options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return unexpected(system_failure(errno, path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(system_failure(errno, path));
  // A folder keeps the system's own answer, as reading it would give.
  if (S_ISDIR(st.st_mode)) return unexpected(system_failure(EISDIR, path));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(FileReadFailure{FileReadFailure::Kind::NotRegular, 0,
                                      utf8_lossy(path.string()) + " is not a regular file", path});
  }

  FilePrefix prefix;
  const std::size_t expected = static_cast<std::size_t>(st.st_size);
  // Reserves for the smaller of the size fstat reports and the limit. The loop does not rely on
  // that size, so a file that changes length meanwhile is still read to its end or to the limit.
  prefix.bytes.reserve(expected < options.max_bytes ? expected : options.max_bytes);
  char buffer[65536];
  for (;;) {
    const std::size_t room = options.max_bytes - prefix.bytes.size();
    // One byte past the limit tells a file of exactly the limit from a larger one.
    const std::size_t want = room + 1 < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_failure(errno, path));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > room) {
      prefix.bytes.append(buffer, room);
      prefix.complete = false;
      break;
    }
    prefix.bytes.append(buffer, got);
  }
  return prefix;
}

Result<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                       RegularFileOptions options) {
  auto prefix = read_regular_file_prefix(path, options);
  if (!prefix) return unexpected(std::move(prefix).error());
  if (!prefix->complete) {
    return unexpected(
        FileReadFailure{FileReadFailure::Kind::TooLarge, EFBIG, file_too_large_text(path, options.max_bytes), path});
  }
  return std::move(prefix->bytes);
}

}  // namespace vorlind
