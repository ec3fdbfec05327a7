#!/usr/bin/env bash
# Builds the libFuzzer targets of core/fuzz with clang (the whole core
# instrumented for coverage, ASan and UBSan) in build-fuzz and runs every
# fuzzer at the same time for a bounded time. Fails when any fuzzer finds a
# crash, a leak or a sanitizer report.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

seconds="${VORLIND_FUZZ_SECONDS:-30}"
build="$root/build-fuzz"
# UBSan's "function" check breaks clang 14's code generation for coroutines.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer -g"
# Asio detects C++20 coroutines only for GCC; clang 14 with libstdc++ has them too.
flags+=" -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIND_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target vorlind_fuzzers -j "$(nproc)"

mapfile -t fuzzers < <(find "$root/core/fuzz" -maxdepth 1 -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
if [ "${#fuzzers[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

mkdir -p "$build/fuzz-runs"
pids=()
for name in "${fuzzers[@]}"; do
  corpus="$build/fuzz-runs/$name/corpus"
  artifacts="$build/fuzz-runs/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$root/core/fuzz/corpus/$name" ] && seeds+=("$root/core/fuzz/corpus/$name")
  # New inputs go to the first folder; the committed seeds are only read.
  # The entropic schedule's bookkeeping grows with the features an input
  # hits: for the targets that run the whole key store and shell it took most
  # of a short run (page commands ran 4 times as many inputs without it).
  "$build/core/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -entropic=0 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "${seeds[@]}" \
    >"$build/fuzz-runs/$name/log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!fuzzers[@]}"; do
  name="${fuzzers[$i]}"
  log="$build/fuzz-runs/$name/log"
  if wait "${pids[$i]}"; then
    runs="$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    rate="$(grep -m1 -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz $name: ok ($runs runs, $rate per second)"
  else
    echo "fuzz $name: FAILED (log: $log)"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
