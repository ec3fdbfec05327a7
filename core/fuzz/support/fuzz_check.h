#pragma once
// What a fuzz target found: a line on stderr, then a trap, so libFuzzer keeps
// the input as a crash.
#include <cstdio>
#include <string_view>

namespace vorlind::fuzzing {

[[noreturn]] inline void fuzz_failure(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  __builtin_trap();
}

inline void fuzz_check(bool holds, std::string_view what) {
  if (!holds) fuzz_failure(what);
}

}  // namespace vorlind::fuzzing
