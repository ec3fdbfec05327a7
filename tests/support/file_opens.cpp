/*
 * Counts opens of one named entry in a folder through a non-blocking inotify watch, and adds up
 * the total across wait_for calls.
 */
#include "tests/support/file_opens.h"

#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace vorlind::testing {

FileOpenCounter::FileOpenCounter(const std::filesystem::path& folder, std::string name)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
  // The watch reports opens of entries directly inside the folder, each with its name; subfolders
  // are not watched.
  if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
    throw std::runtime_error("cannot watch " + folder.string());
  }
}

FileOpenCounter::~FileOpenCounter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileOpenCounter::wait_for(int count, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (seen_ < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // Each record is the fixed header followed by len bytes of name, padding included. Records
    // with len 0 concern the folder itself and are skipped. A failed read leaves got negative, so
    // the loop body does not run.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == name_) ++seen_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

}  // namespace vorlind::testing
