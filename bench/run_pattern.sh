#!/bin/bash
# Pattern benchmark: finding, splitting and replacing over a 10 MB text, in
# zot and in python3's re, in one run; prints the times (best of 3, each
# operation timed inside its process) and the ratios zot/python3.
# Usage: bash bench/run_pattern.sh BUILD_DIR
set -u
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
ZOT=$(cd "$BUILD" 2>/dev/null && pwd)/zot
[ -x "$ZOT" ] || { echo "No interpreter at $ZOT; build first (make build)." >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "pattern benchmark: no python3" >&2; exit 1; }
# The benchmark's classes come from the string module.
probe=$(mktemp /tmp/zot_pattern_XXXXXX.zot)
echo 'x_trace(3); is_pattern(rx_any_in(!cc_lower));' >"$probe"
if ! "$ZOT" "$probe" | grep -q '=> 1;'; then
  rm -f "$probe"
  echo "pattern benchmark: skipped (no cc_lower class test)"
  exit 0
fi
rm -f "$probe"
TEXT=$(mktemp /tmp/zot_pattern_XXXXXX.txt)
trap 'rm -f "$TEXT"' EXIT
python3 "$HERE/pattern_text.py" "$TEXT"

# best NAME OUTPUTS...: the smallest time printed for NAME over the runs.
best() {
  local name=$1
  shift
  printf "%s\n" "$@" | awk -v n="$name" '$1 == n && (b == "" || $2 < b) { b = $2 } END { print b }'
}
zot_runs=()
py_runs=()
for i in 1 2 3; do
  zot_runs+=("$("$ZOT" "$HERE/pattern.zot" "$TEXT")")
  py_runs+=("$(python3 "$HERE/pattern.py" "$TEXT")")
done
printf "%-8s %9s %9s %12s\n" pattern "zot ms" "py ms" zot/python3
for op in find split replace; do
  z=$(best "$op" "${zot_runs[@]}")
  p=$(best "$op" "${py_runs[@]}")
  printf "%-8s %9s %9s %12s\n" "$op" "$z" "$p" "$(awk -v a="$z" -v b="$p" 'BEGIN { printf "%.2f", a / b }')"
done
# Both replace the same numbers: the lengths of the results agree.
zl=$(printf "%s\n" "${zot_runs[0]}" | awk '$1 == "replace" { print $3 }')
pl=$(printf "%s\n" "${py_runs[0]}" | awk '$1 == "replace" { print $3 }')
[ "$zl" = "$pl" ] || { echo "pattern benchmark: replaced lengths differ: zot $zl, python3 $pl" >&2; exit 1; }
