/*
 * Turns errno values into text in three forms: the system's message with trailing white space
 * trimmed, that message followed by " (os error N)", or a fixed kind name for reports.
 */
#include "util/os_error.h"

#include <cerrno>
#include <cstring>

namespace vorlind {

std::string os_error_message(int error_number) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* message = strerror_r(error_number, buf, sizeof buf);
  std::string text(message);
  // Trailing spaces, tabs and line ends are cut so that " (os error N)" or a following sentence
  // joins without stray white space.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

std::string os_error_text(int error_number) {
  // With glibc, os_error_text(ENOENT) gives "No such file or directory (os error 2)".
  return os_error_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

// Some numbers share a name: EPERM and EACCES both give "PermissionDenied", and ENOSYS and
// EOPNOTSUPP both give "Unsupported". Any number not listed, 0 included, gives "Uncategorized".
std::string_view io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EBUSY: return "ResourceBusy";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case EFBIG: return "FileTooLarge";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EADDRINUSE: return "AddrInUse";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

}  // namespace vorlind
