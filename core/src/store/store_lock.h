#pragma once
// One writer per key store. Whoever opens the store for writing (the program,
// the test harness's store commands) holds an exclusive lock on a lock file in
// the data folder for as long as the store is open; a second opener is
// refused instead of sealing a key list of its own at the same epoch, which
// would silently lose the other's keys.
//
// The lock is flock(2) on a descriptor opened close-on-exec: the kernel drops
// it when the holder closes it or dies (a killed holder never leaves a stale
// lock behind), and child processes (WebKit's, helpers) never inherit it. The
// lock file itself is never removed: removing a flock file races with a
// second opener that has just opened the old one.
#include <filesystem>

#include "store/store_error.h"
#include "util/unique_fd.h"

namespace vorlind {

inline constexpr char kStoreLockFileName[] = "keys.json.lock";

class StoreLock {
 public:
  // Takes the lock on `data_folder`/keys.json.lock without waiting. Another
  // holder (another process, or another open store in this process) gives
  // Other("the key store in <folder> is in use by another process").
  static StoreResult<StoreLock> acquire(const std::filesystem::path& data_folder);

  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // released by closing
};

// The text of the refusal, naming the data folder.
std::string store_in_use_text(const std::filesystem::path& data_folder);

}  // namespace vorlind
