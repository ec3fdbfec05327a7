/*
 * Writes a whole file through a temporary beside the target. This process's old temporary is
 * removed, then a new one is created exclusively, written in full, flushed, renamed over the
 * target, and the folder synced. Any failure before the rename removes the temporary and reports
 * the errno with the path concerned.
 */
#include "store/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/folder_sync.h"
#include "util/unique_fd.h"

namespace vorlind {
namespace {

bool has_usable_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target, long process_id) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // Example: keys.json.enrolled gives keys.json.<pid>.tmp, while .hidden keeps its whole name and
  // gives .hidden.<pid>.tmp.
  return target.parent_path() / (stem + "." + std::to_string(process_id) + ".tmp");
}

StoreResult<void> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

StoreResult<void> write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // A target like "/" or "dir/.." has no file name to write to; a bare "keys.json" is accepted and
  // its parent becomes ".".
  if (!has_usable_name(target)) return unexpected(StoreError::other("path has no parent"));
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return unexpected(StoreError::io_errno(ec.value(), parent));

  const auto temporary = atomic_temporary_path(target, static_cast<long>(::getpid()));
  // The name depends only on the process id, so a leftover from an earlier run with the same id is
  // removed; a missing one is not an error.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return unexpected(StoreError::io_errno(errno, temporary));
  }

  // O_EXCL and O_NOFOLLOW make the open fail if anything, a symlink included, sits at the name
  // after the unlink; 0600 gives access to the owner alone.
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return unexpected(StoreError::io_errno(errno, temporary));

  auto fail = [&](int error_number, const std::filesystem::path& concerned) -> StoreResult<void> {
    file.reset();
    ::unlink(temporary.c_str());
    return unexpected(StoreError::io_errno(error_number, concerned));
  };
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, temporary);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the target name never points at a file whose
  // contents are not yet on disk.
  if (::fsync(file.get()) != 0) return fail(errno, temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno, target);
  file.reset();

  // The complete new file is in place: from here on it is written, whatever
  // happens to the folder sync (see sync_folder_after_rename).
  sync_folder_after_rename(parent, target);
  return {};
}

}  // namespace vorlind
