#pragma once
// What the agent reads about other processes, behind an interface so that
// client identification can be tested against made-up process trees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlind::platform {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Full path of the process's executable as UTF-8, without the " (deleted)"
  // the kernel adds for a replaced file (invalid bytes become
  // U+FFFD); absent when the process is gone or cannot be read.
  virtual std::optional<std::string> image_path(std::uint32_t pid) const = 0;
  // The parent's process id exactly as the system reports it (0 included).
  virtual std::optional<std::uint32_t> parent_pid(std::uint32_t pid) const = 0;
  // The effective user id of a live process; absent when it is gone.
  virtual std::optional<std::uint32_t> user_id(std::uint32_t pid) const = 0;
};

// Reads /proc (or another folder laid out like it): <pid>/exe, <pid>/stat
// (the parent id follows the last ")", since the command name may hold one)
// and <pid>/status ("Uid:" real, effective, ...).
class ProcfsProcessInfo final : public ProcessInfo {
 public:
  explicit ProcfsProcessInfo(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  std::optional<std::string> image_path(std::uint32_t pid) const override;
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) const override;
  std::optional<std::uint32_t> user_id(std::uint32_t pid) const override;

 private:
  std::filesystem::path root_;
};

// Longest executable path read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxImagePathBytes = 4096;

// The parent id in the text of a /proc/<pid>/stat file.
std::optional<std::uint32_t> parse_stat_parent(const std::string& stat_text);
// The effective uid in the text of a /proc/<pid>/status file.
std::optional<std::uint32_t> parse_status_effective_uid(const std::string& status_text);

}  // namespace vorlind::platform
