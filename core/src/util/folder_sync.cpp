/*
 * Flushes a folder after a rename into it by opening the folder itself and calling fsync on that
 * descriptor. A failure to open or to flush is only written to standard error, because the rename
 * has already taken effect by then.
 */
#include "util/folder_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace vorlind {

void sync_folder_after_rename(const std::filesystem::path& folder, const std::filesystem::path& written) {
  int error = 0;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    error = errno;
  } else if (::fsync(dir.get()) != 0) {
    error = errno;
  }
  if (error == 0) return;
  const std::string line = utf8_lossy(written.string()) + " was written, but flushing its folder " +
                           utf8_lossy(folder.string()) + " failed: " + os_error_text(error) +
                           "; the change may not survive a power cut\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vorlind
