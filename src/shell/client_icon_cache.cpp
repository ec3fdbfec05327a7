#include "shell/client_icon_cache.h"

namespace vorlind::shell {

ClientIconCache::Icon ClientIconCache::icon_for(const std::string& resolved_path, const Drawer& draw) {
  std::lock_guard lock(mutex_);
  if (auto found = icons_.find(resolved_path); found != icons_.end()) return found->second;
  Icon icon = draw(resolved_path);
  icons_.emplace(resolved_path, icon);
  return icon;
}

}  // namespace vorlind::shell
