#!/bin/bash
# The program bench's whole table in one go, as measured for the program's
# cost per request: 3 keys in each agent, 5 rounds of 5,000 lists per target
# and window state; first with the client on another core (plus 32-client
# throughput and the memory of a 5-minute client mix), then with every
# process on one core. Run it on an otherwise idle machine; the load average
# is printed before and after each run.
#   bench/program/table.sh [BUILD_DIR] [OUT_DIR] [EARLIER_PROGRAM]
# With EARLIER_PROGRAM (a copy of the `vorlind` binary of an earlier build),
# each run is made for it too, right after the build's own, for figures
# before and after in one go.
set -euo pipefail
build=${1:-build}
out=${2:-$(mktemp -d /tmp/vorlind-bench.XXXXXX)}
earlier=${3:-}
mkdir -p "$out"
bench="$build/bench/program/vorlind-program-bench"
common=(--keys 3 --requests 5000 --rounds 5)

run() {  # NAME PROGRAM ARGS...
  local name=$1 program=$2
  shift 2
  echo "load before $name: $(cat /proc/loadavg)" | tee -a "$out/load.txt"
  VORLIND_BENCH_PROGRAM="$program" "$bench" "${common[@]}" "$@" | tee "$out/$name.txt"
  echo "load after $name: $(cat /proc/loadavg)" | tee -a "$out/load.txt"
}

names=()
for core in across-cores one-core; do
  if [ "$core" = across-cores ]; then args=(--same-core 0 --throughput-seconds 60 --mix-minutes 5)
  else args=(--same-core 1 --throughput-seconds 0 --mix-minutes 0); fi
  run "$core" "" "${args[@]}"
  names+=("$core")
  if [ -n "$earlier" ]; then
    run "$core-earlier" "$earlier" "${args[@]}"
    names+=("$core-earlier")
  fi
done

echo
echo "=== summary (program / harness round trip; program / ssh-agent CPU per list) ==="
for name in "${names[@]}"; do
  echo "--- $name"
  sed -n '/^summary/,/^  goals/p' "$out/$name.txt"
  sed -n '/^throughput/,/program \/ ssh-agent/p' "$out/$name.txt"
  sed -n '/^mix for/,/malformed-frame/p' "$out/$name.txt"
done
cat "$out/load.txt"
echo "results in $out"
