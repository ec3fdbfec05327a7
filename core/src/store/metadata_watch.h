#pragma once
// What "keys.json" held when the store last loaded or wrote it. A seal
// replaces the file only while it still holds exactly that: a file that
// changed on disk in between was written by someone else (a writer that took
// no store lock, a restored copy), and sealing the store's older key list over
// it would silently drop whatever that writer recorded.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include "store/store_error.h"

namespace vorlind {

class MetadataWatch {
 public:
  // Records what the file at `path` holds now (its content, or that it is
  // absent or cannot be read).
  void remember_on_disk(const std::filesystem::path& path);
  // Records the bytes this store has just written there.
  void remember_written(std::span<const std::uint8_t> bytes);
  // Success when nothing was recorded yet or `path` still holds what was;
  // an I/O error naming the file when it cannot be read now, or could not
  // be read when it was recorded; otherwise
  // Other("refusing to replace <path>: it changed on disk since it was
  // loaded").
  StoreResult<void> check_unchanged(const std::filesystem::path& path) const;

 private:
  enum class Kind { Absent, Unreadable, Content };
  struct Seen {
    Kind kind = Kind::Absent;
    std::array<std::uint8_t, 32> digest{};  // SHA-256 of the content
    int error_number = 0;                   // why it is Unreadable (0: not a regular file)
    bool operator==(const Seen&) const = default;
  };
  static Seen look(const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::optional<Seen> seen_;
};

}  // namespace vorlind
