#!/bin/bash
# Benchmarks of text: building a string of 200,000 short pieces by repeated
# concatenation (bench/strcat.*) timed beside python3, lua5.4 and perl (best
# of RUNS wall-clock runs, the same checksum from each); long strings at 10
# and 100 million characters, whose times should grow tenfold; and the C++
# benchmark of search against memmem.
# Usage: bash bench/run_text.sh BUILD_DIR
set -u
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
ZOT=$(cd "$BUILD" 2>/dev/null && pwd)/zot
RUNS=${RUNS:-7}

if [ ! -x "$ZOT" ]; then
  echo "No interpreter at $ZOT; build first (make build)." >&2
  exit 1
fi

now() { date +%s.%N; }

best_of() {
  BEST=""
  local i start end t out
  for ((i = 0; i < RUNS; i++)); do
    start=$(now)
    out=$("$@" 2>&1)
    end=$(now)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$BEST" ] || awk -v t="$t" -v b="$BEST" 'BEGIN { exit !(t < b) }'; then BEST=$t; fi
  done
  RESULT=$(echo "$out" | grep -oE -- '-?[0-9]+' | tail -1)
}

status=0
printf "%-8s %9s %9s %9s %9s   %s\n" benchmark zot python3 lua5.4 perl "zot / fastest other"
best_of "$ZOT" "$HERE/strcat.zot"; zt=$BEST; zr=$RESULT
line=$(printf "%-8s %9.3f" strcat "$zt")
fastest=""
for peer in "python3 py" "lua5.4 lua" "perl pl"; do
  set -- $peer
  if command -v "$1" >/dev/null 2>&1; then
    best_of "$1" "$HERE/strcat.$2"
    [ "$RESULT" = "$zr" ] || { echo "strcat: $1 gives $RESULT, zot $zr" >&2; status=1; }
    line="$line $(printf "%9.3f" "$BEST")"
    if [ -z "$fastest" ] || awk -v t="$BEST" -v b="$fastest" 'BEGIN { exit !(t < b) }'; then fastest=$BEST; fi
  else
    line="$line $(printf "%9s" -)"
  fi
done
[ -n "$fastest" ] && line="$line   $(awk -v a="$zt" -v b="$fastest" 'BEGIN { printf "%.2f", a / b }')"
echo "$line"
echo "(seconds, best of $RUNS wall-clock runs)"

echo
echo "long strings: CPU ms at 10 and 100 million characters (size code, operation, ratio)"
"$ZOT" "$HERE/string_large.zot" 10 >"$BUILD/string_large.10" 2>&1
"$ZOT" "$HERE/string_large.zot" 100 >"$BUILD/string_large.100" 2>&1
grep -q wrong "$BUILD/string_large.10" "$BUILD/string_large.100" && { echo "string_large: wrong results" >&2; status=1; }
paste -d' ' "$BUILD/string_large.10" "$BUILD/string_large.100" |
  awk '{ r = $3 > 0 ? sprintf("%.1f", $6 / $3) : "-"; printf "%-2s %-9s %7s %7s %6s\n", $1, $2, $3, $6, r }'

echo
cmake --build "$BUILD" --target string_bench >/dev/null && "$BUILD/string_bench"
exit $status
