// A test-only program: appends one line to an activity log as the recorder
// does, so that tests can run the append under strace and stop it or fail it
// at an exact system call.
//   activity_log_writer LIVE_FILE JSON_OBJECT
// Exit 0 when the line was written; 1 with the error on stderr otherwise.
#include <cstdio>
#include <mutex>

#include "shell/activity_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIVE_FILE JSON_OBJECT\n", argv[0]);
    return 2;
  }
  vorlind::shell::LogMoves moves;
  auto appended = vorlind::shell::append_log_line(argv[1], argv[2], moves);
  if (!appended) {
    std::fprintf(stderr, "%s\n", appended.error().c_str());
    return 1;
  }
  return 0;
}
