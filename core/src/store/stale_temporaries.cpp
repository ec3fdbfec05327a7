#include "store/stale_temporaries.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "store/atomic_write.h"

namespace vorlind {
namespace {

// The pid in a temporary name "<stem>.<pid>.tmp", if the name has that form.
std::optional<long> writer_pid(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  long pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_alive(long pid) {
  // EPERM: the pid belongs to a live process of another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  // The name's shape comes from atomic_temporary_path itself: split it at the pid.
  constexpr long kProbe = 4242;
  const std::string probe = atomic_temporary_path(target, kProbe).filename().string();
  const auto at = probe.rfind(std::to_string(kProbe));
  if (at == std::string::npos) return;
  const std::string prefix = probe.substr(0, at);
  const std::string suffix = probe.substr(at + std::to_string(kProbe).size());

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  const long self = static_cast<long>(::getpid());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    auto pid = writer_pid(name, prefix, suffix);
    if (!pid || *pid == self || is_alive(*pid)) continue;
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace vorlind
