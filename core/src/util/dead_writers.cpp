/*
 * Deletes the regular files in a folder whose writer, as the callback reads it from the file name,
 * is a process that no longer exists.
 */
#include "util/dead_writers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace vorlind {

// errno is read only when kill fails; any failure other than ESRCH counts as alive, so such a file
// is kept.
bool process_is_alive(long pid) {
  // EPERM: the pid belongs to a live process of another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<long> parse_pid(std::string_view digits) {
  // A leading digit is required because from_chars accepts a '-' sign; overflow, trailing text and
  // zero are also refused.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void remove_files_of_dead_writers(const std::filesystem::path& folder,
                                  const std::function<std::optional<long>(std::string_view name)>& writer_of) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder.empty() ? std::filesystem::path(".") : folder, ec);
  if (ec) return;
  const long self = static_cast<long>(::getpid());
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path path = it->path();
    const auto pid = writer_of(path.filename().string());
    // The own pid is skipped without asking kill; lstat does not follow symlinks, so only an entry
    // that is itself a regular file is removed.
    if (!pid || *pid == self || process_is_alive(*pid)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
}

}  // namespace vorlind
