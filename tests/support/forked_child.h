#pragma once
// Running a piece of a test in a forked copy of the test process, to see how
// much memory it takes or to change process-wide limits without touching the
// test process itself.
#include <cstdint>
#include <functional>

namespace vorlind::testing {

struct ForkedRun {
  int exit_code = -1;  // -1 when it did not exit normally
  // The child's peak resident memory (pages shared with the test process
  // count once the child maps them).
  std::uint64_t peak_rss_bytes = 0;
};

// Runs `body` in a child made with fork(); its return value is the child's
// exit code (an exception gives 125). The test process should run no other
// threads at the time.
ForkedRun run_forked(const std::function<int()>& body);

}  // namespace vorlind::testing
