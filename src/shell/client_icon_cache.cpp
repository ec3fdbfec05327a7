/*
 * Gives each resolved path one shared future: the first caller draws the icon and fulfils the
 * future, and later callers wait on it.
 */
#include "shell/client_icon_cache.h"

#include <exception>

namespace vorlind::shell {

ClientIconCache::Icon ClientIconCache::icon_for(const std::string& resolved_path, const Drawer& draw) {
  std::promise<Icon> drawing;
  std::shared_future<Icon> answer;
  bool draws_here = false;
  {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = icons_.try_emplace(resolved_path);
    if (inserted) {
      entry->second = drawing.get_future().share();
      draws_here = true;
    }
    answer = entry->second;
  }
  if (!draws_here) return answer.get();
  try {
    drawing.set_value(draw(resolved_path));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      icons_.erase(resolved_path);
    }
    drawing.set_exception(std::current_exception());
    throw;
  }
  return answer.get();
}

}  // namespace vorlind::shell
