/*
 * Opens the window's program once and starts each window process from that open descriptor. open
 * refuses anything that is not a regular file, then duplicates the descriptor to number 10 or
 * above with close-on-exec set, and copies of the WindowProgram share it through a shared_ptr.
 * start makes a close-on-exec socket pair and forks. The child puts its end at descriptor 3 and
 * runs the held file through execveat, while the parent keeps the other end.
 */
#include "platform/desktop/window_spawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "util/os_error.h"

extern char** environ;

namespace vorlind::desktop {

Result<WindowProgram, std::string> WindowProgram::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then refuses as not a regular
  // file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    return unexpected("the window's program " + path.string() + " cannot be opened: " + last_os_error_text());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return unexpected("the window's program " + path.string() + " is not a regular file");
  }
  // Kept above the descriptors the new process is given.
  UniqueFd kept(::fcntl(file.get(), F_DUPFD_CLOEXEC, 10));
  if (!kept.valid()) return unexpected("cannot keep the window's program open: " + last_os_error_text());
  WindowProgram program;
  program.path_ = path;
  program.file_ = std::make_shared<UniqueFd>(std::move(kept));
  return program;
}

Result<WindowProgram::Started, std::string> WindowProgram::start(const std::string& name) const {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return unexpected("cannot make the window's connection: " + last_os_error_text());
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const std::string parent = std::to_string(::getpid());
  // The argument vector is built before the fork, so the child only reads memory that is already
  // prepared.
  std::vector<std::string> words{"vorlind-window", "--link", "3", "--parent", parent, "--name", name};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int program = file_->get();
  const int link = theirs.get();

  // Between fork and exec only calls that are safe in a child of a threaded
  // process.
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected("cannot start the window's process: " + last_os_error_text());
  // If the child fails to set up descriptor 3 or to exec, it exits with status 127. When the link
  // already sits at 3, dup2(3, 3) would change nothing and leave close-on-exec set, so the flag is
  // cleared directly. An empty path with AT_EMPTY_PATH makes execveat run the file the descriptor
  // refers to.
  if (pid == 0) {
    if (link == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(link, 3) < 0) {
      ::_exit(127);
    }
    ::syscall(SYS_execveat, program, "", argv.data(), environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  // `theirs` is closed in this process when this returns, so the parent holds only its own end.
  return Started{pid, std::move(ours)};
}

}  // namespace vorlind::desktop
