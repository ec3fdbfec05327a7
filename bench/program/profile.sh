#!/bin/bash
# Where the program's CPU goes while one client lists as fast as it answers:
# perf samples (CPU clock, call graphs) of the program and its page
# processes, in one window state.
#   bench/program/profile.sh [BUILD_DIR] [VIEW] [SAME_CORE] [SECONDS] [OUT_DIR]
# VIEW: 0 Keys view, 1 Activity view, 2 window hidden (default 0); SAME_CORE
# 1 puts the client and every process of the program on CPU 0 (default 0);
# SECONDS of samples (default 10). OUT_DIR gets perf.data and three reports:
# by thread, by shared object and by function (self time, then with callees).
set -euo pipefail
build=${1:-build}
view=${2:-0}
same_core=${3:-0}
seconds=${4:-10}
out=${5:-$(mktemp -d /tmp/vorlind-profile.XXXXXX)}
mkdir -p "$out"
bench="$build/bench/program/vorlind-program-bench"

"$bench" --profile-seconds $((seconds + 6)) --profile-view "$view" --same-core "$same_core" --keys 3 \
  >"$out/bench.txt" 2>&1 &
bench_pid=$!
for _ in $(seq 600); do
  grep -q '^program tree:' "$out/bench.txt" && break
  kill -0 "$bench_pid" 2>/dev/null || { cat "$out/bench.txt"; exit 1; }
  sleep 0.5
done
pids=$(sed -n 's/^program tree: //p' "$out/bench.txt" | tr ' ' ',')
sleep 2  # the flood reaches its pace
perf record -q -e cpu-clock -F 1999 --call-graph dwarf,16384 -p "$pids" -o "$out/perf.data" -- sleep "$seconds" \
  2>"$out/perf-record.txt"
wait "$bench_pid"
cat "$out/bench.txt"

report() { perf report -i "$out/perf.data" --stdio --percent-limit 0.5 "$@" 2>/dev/null; }
report --no-children --sort pid -g none >"$out/by-thread.txt"
report --no-children --sort pid,dso -g none >"$out/by-object.txt"
report --no-children --sort pid,sym -g none >"$out/by-function.txt"
report --children --sort sym -g none >"$out/with-callees.txt"
echo "reports in $out"
