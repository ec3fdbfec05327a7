#pragma once
// Counts the opens of one file in a folder (inotify), so a test can wait until
// a program has tried something a number of times (the agent opens its
// socket's lock file at each attempt to take the path) without guessing how
// long that takes.
#include <chrono>
#include <filesystem>
#include <string>

namespace vorlind::testing {

class FileOpenCounter {
 public:
  // The folder must exist; opens before this are not counted.
  FileOpenCounter(const std::filesystem::path& folder, std::string name);
  ~FileOpenCounter();
  FileOpenCounter(const FileOpenCounter&) = delete;
  FileOpenCounter& operator=(const FileOpenCounter&) = delete;

  // True once the file has been opened `count` times in all.
  bool wait_for(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string name_;
  int seen_ = 0;
};

}  // namespace vorlind::testing
