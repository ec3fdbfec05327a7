/*
 * Takes the data folder's single-writer lock: opens or creates the lock file, checks that it is a
 * regular file, and then tries an exclusive flock without waiting. Only a held lock becomes a
 * StoreLock, which owns the descriptor until it is closed.
 */
#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/utf8.h"

namespace vorlind {

std::string store_in_use_text(const std::filesystem::path& data_folder) {
  return "the key store in " + utf8_lossy(data_folder.string()) + " is in use by another process";
}

StoreResult<StoreLock> StoreLock::acquire(const std::filesystem::path& data_folder) {
  const std::filesystem::path path = data_folder / kStoreLockFileName;
  // Never follows a link, never blocks on a FIFO planted at the path.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return unexpected(StoreError::io_errno(errno, path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(StoreError::io_errno(errno, path));
  // A FIFO, device or folder at the path is refused here, before any lock is tried on it.
  if (!S_ISREG(st.st_mode)) {
    return unexpected(StoreError::io(IoError::custom(utf8_lossy(path.string()) + " is not a regular file")));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EINTR means only that a signal cut the call short, so the lock is tried again; EWOULDBLOCK
    // means another descriptor holds it, which is the in-use refusal and not an I/O error.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(StoreError::other(store_in_use_text(data_folder)));
    return unexpected(StoreError::io_errno(errno, path));
  }
  return StoreLock(std::move(fd));
}

}  // namespace vorlind
