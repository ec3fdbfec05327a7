#include "util/os_error.h"

#include <cerrno>
#include <cstring>

namespace vorlind {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* message = strerror_r(error_number, buf, sizeof buf);
  std::string text(message);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace vorlind
