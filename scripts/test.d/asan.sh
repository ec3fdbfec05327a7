#!/usr/bin/env bash
# Builds core/ and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan and runs them (the TPM suites start their own swtpm): any
# sanitizer report fails the stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

build="$root/build-asan"
started=$SECONDS

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIND_SANITIZE=ON >/dev/null
# Every test program of core/ (one per *_test.cpp), not the desktop parts.
mapfile -t tests < <(ninja -C "$build" -t targets all | sed -n 's/^\(core_[A-Za-z0-9_]*_test\): phony$/\1/p')
if [ "${#tests[@]}" -eq 0 ]; then
  echo "asan: no core test programs found" >&2
  exit 1
fi
cmake --build "$build" --target "${tests[@]}" -j "$(nproc)"

# Every report is written to a file of its own as well as ending the program
# (halt_on_error): some UBSan checks only report and go on, so the stage
# fails on any report file, whatever the exit codes were.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# This test exhausts the process's file descriptors on purpose. While none is
# left the sanitizer runtime cannot open the pipe it probes memory with, so the
# vptr check finds every object's vtable unreadable and reports "invalid vptr"
# ("<memory cannot be printed>"): an artefact, not a fault. It runs alone, its
# reports on stderr (no file can be opened then), and only those vptr reports
# are let through; every other test keeps every check.
fd_test='AcceptLoopTest.RunningOutOfDescriptorsPausesInsteadOfSpinning'

status=0
ctest --test-dir "$build/core/tests" --output-on-failure -j "$(nproc)" --timeout 900 -E "^${fd_test//./\\.}\$" || status=1

fd_log="$reports/fd-exhaustion.log"
if ! ASAN_OPTIONS="$common:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0" \
    "$build/core/tests/core_agent_accept_loop_test" --gtest_filter="$fd_test" >"$fd_log" 2>&1; then
  echo "asan: $fd_test failed:" >&2
  status=1
fi
# Every UBSan report of that run must be a vptr report on an unreadable object.
if ! awk '/runtime error:/ { pending = $0; next }
          pending != "" { if ($0 !~ /note: object has invalid vptr/) { print pending; bad = 1 } pending = "" }
          /ERROR: AddressSanitizer|ERROR: LeakSanitizer/ { print; bad = 1 }
          END { if (pending != "") { print pending; bad = 1 } exit bad }' "$fd_log" >&2; then
  echo "asan: $fd_test has reports other than the descriptor-exhaustion vptr artefact" >&2
  status=1
fi
[ "$status" -eq 0 ] || cat "$fd_log" >&2

if compgen -G "$reports/[au]*san.*" >/dev/null; then
  echo "asan: sanitizer reports:" >&2
  cat "$reports"/[au]*san.* >&2
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "asan: failed after $((SECONDS - started)) s" >&2
  exit 1
fi
echo "asan: ${#tests[@]} core test programs passed in $((SECONDS - started)) s"
