#!/bin/bash
# What a try costs when nothing is thrown: the same loop without a try,
# with a try around each pass's body and with one try around the whole
# loop; the median of RUNS interleaved wall-clock runs of each, and the
# ratios to the loop without a try.
# Usage: bash bench/run_try.sh [ZOT_BINARY]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ZOT=${1:-build/zot}
RUNS=${RUNS:-9}
[ -x "$ZOT" ] || { echo "No interpreter at $ZOT; build first (make build)." >&2; exit 1; }
names=(try_none try_body try_loop)
declare -A times
now() { date +%s.%N; }
for ((r = 0; r < RUNS; r++)); do
  for n in "${names[@]}"; do
    start=$(now)
    out=$("$ZOT" "$HERE/$n.zot")
    end=$(now)
    [ "$out" = 18000003 ] || { echo "$n printed: $out" >&2; exit 1; }
    times[$n]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') "
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
base=$(median <<<"${times[try_none]}")
printf "%-10s %9s %7s\n" benchmark seconds ratio
for n in "${names[@]}"; do
  m=$(median <<<"${times[$n]}")
  printf "%-10s %9.3f %7.3f\n" "$n" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { print a / b }')"
done
echo "(median of $RUNS interleaved runs each; ratio to the loop without a try)"
