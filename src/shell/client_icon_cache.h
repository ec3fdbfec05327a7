#pragma once
// The process-wide store of client icons: one answer per resolved executable
// path, made at most once and kept for the life of the process.
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vorlind::shell {

class ClientIconCache {
 public:
  // The data URL of an icon, or nothing when none could be made.
  using Icon = std::optional<std::string>;
  using Drawer = std::function<Icon(const std::string& resolved_path)>;

  // The stored answer for `resolved_path` (compared exactly, byte for byte);
  // when there is none, `draw` makes it and its answer, nothing included, is
  // stored for good. Drawing happens outside the lock: a slow drawing holds
  // up only the requests for its own path, which wait for its answer, so one
  // path is never drawn twice. A drawing that throws stores nothing; its
  // waiters get the exception and a later request draws again.
  Icon icon_for(const std::string& resolved_path, const Drawer& draw);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_future<Icon>> icons_;
};

}  // namespace vorlind::shell
