#pragma once
// Starts the process that shows the window (platform/desktop/window/). Its
// program is opened once, when the application starts, and every window
// process is started from that open file: a build or an update that puts a
// new program in its place meanwhile never mixes two versions, and nobody
// can swap what runs between the check and the start.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/result.h"
#include "util/unique_fd.h"

namespace vorlind::desktop {

class WindowProgram {
 public:
  // Opens the program at `path`; an error that names it when it is missing
  // or not a regular file.
  static Result<WindowProgram, std::string> open(const std::filesystem::path& path);

  struct Started {
    pid_t pid = -1;
    UniqueFd link;  // the program's end of the socket pair
  };
  // Starts it with a new socket pair (the other end as its descriptor 3),
  // this process's id and `name` (what its window is called by the desktop).
  // Call on the main thread: the new process ends when the thread that
  // started it does.
  Result<Started, std::string> start(const std::string& name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<UniqueFd> file_;
};

}  // namespace vorlind::desktop
