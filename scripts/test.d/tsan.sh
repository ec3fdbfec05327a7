#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer in build-tsan and runs
# them: a data race or a lock-order inversion fails the stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

build="$root/build-tsan"
# Each test program with its folder below the build, and the tests of it to run.
tests=(core/tests/core_store_key_map_test core/tests/core_agent_session_test core/tests/core_agent_accept_loop_test
       src/tests/shell_log_commands_test src/tests/shell_client_icons_test)
filters=('*' '*' '*' 'LogUnderWritersTest.*' 'ClientIconCacheTest.*')

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIND_TSAN=ON >/dev/null
cmake --build "$build" --target "${tests[@]##*/}" -j "$(nproc)"

# TSan needs its fixed memory layout; with high address randomisation
# (vm.mmap_rnd_bits > 28) it refuses to start, so run without randomisation.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for i in "${!tests[@]}"; do
  echo "tsan ${tests[$i]##*/}"
  "${run[@]}" "$build/${tests[$i]}" --gtest_brief=1 --gtest_filter="${filters[$i]}"
done
