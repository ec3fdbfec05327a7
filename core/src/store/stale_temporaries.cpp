/*
 * Finds temporaries that write_atomically left beside a target. It learns their naming shape from
 * atomic_temporary_path with a probe pid, then passes remove_files_of_dead_writers a matcher that
 * takes the pid out of each matching name.
 */
#include "store/stale_temporaries.h"

#include <string>
#include <string_view>

#include "store/atomic_write.h"
#include "util/dead_writers.h"

namespace vorlind {

void remove_stale_temporaries(const std::filesystem::path& target) {
  // The name's shape comes from atomic_temporary_path itself: split it at the pid.
  constexpr long kProbe = 4242;
  const std::string probe = atomic_temporary_path(target, kProbe).filename().string();
  // rfind takes the last "4242", so a 4242 inside the target's own name does not shift the split.
  const auto at = probe.rfind(std::to_string(kProbe));
  if (at == std::string::npos) return;
  const std::string prefix = probe.substr(0, at);
  const std::string suffix = probe.substr(at + std::to_string(kProbe).size());

  remove_files_of_dead_writers(target.parent_path(), [&](std::string_view name) -> std::optional<long> {
    // The name must be strictly longer than prefix plus suffix, so the pid part is never empty;
    // parse_pid then decides whether it is a pid.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      return std::nullopt;
    }
    return parse_pid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  });
}

}  // namespace vorlind
