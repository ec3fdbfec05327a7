/*
 * Runs a function in a forked copy of the test process and reports its exit code and peak memory
 * use.
 */
#include "tests/support/forked_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vorlind::testing {

ForkedRun run_forked(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 125 is reported when body throws. _exit ends the child without running atexit handlers, and
    // only the low 8 bits of the code survive.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  rusage child{};
  while (::wait4(pid, &status, 0, &child) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ForkedRun run;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  // Example: a ru_maxrss of 2048 gives 2097152 bytes.
  run.peak_rss_bytes = static_cast<std::uint64_t>(child.ru_maxrss) * 1024;  // reported in KiB
  return run;
}

}  // namespace vorlind::testing
