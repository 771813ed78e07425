#!/bin/bash
# Benchmark runner: times the arithmetic benchmarks (best of 3 wall-clock runs)
# for zot, python3 and lua5.4, checks that they agree and prints the ratios.
# Usage: bash bench/run.sh BUILD_DIR
set -u
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
ZOT=$(cd "$BUILD" 2>/dev/null && pwd)/zot
RUNS=3

if [ ! -x "$ZOT" ]; then
  echo "No interpreter at $ZOT; build first (make build)." >&2
  exit 1
fi

# lua5.4 is installed when missing and we may; otherwise its column is skipped.
if ! command -v lua5.4 >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing lua5.4 ..."
  apt-get install -y -qq lua5.4 >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq lua5.4 >/dev/null 2>&1; }
fi
HAVE_PY=0; command -v python3 >/dev/null 2>&1 && HAVE_PY=1
HAVE_LUA=0; command -v lua5.4 >/dev/null 2>&1 && HAVE_LUA=1

now() { date +%s.%N; }

# best_of CMD...: runs the command RUNS times; sets BEST (seconds) and
# RESULT (the last number the command printed).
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

fmt() { printf "%.3f" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf "%-10s %9s %9s %9s %12s %12s\n" benchmark zot python3 lua5.4 zot/python3 zot/lua5.4
status=0
for name in loop branchy; do
  best_of "$ZOT" "$HERE/$name.zot"; zt=$BEST; zr=$RESULT
  pt="-"; lt="-"; pr="-"; lr="-"
  if [ $HAVE_PY = 1 ]; then
    best_of python3 "$HERE/$name.py"; pt=$BEST
    [ "$RESULT" = "$zr" ] || { echo "$name: python3 gives $RESULT, zot $zr" >&2; status=1; }
    pr=$(ratio "$zt" "$pt"); pt=$(fmt "$pt")
  fi
  if [ $HAVE_LUA = 1 ]; then
    best_of lua5.4 "$HERE/$name.lua"; lt=$BEST
    [ "$RESULT" = "$zr" ] || { echo "$name: lua5.4 gives $RESULT, zot $zr" >&2; status=1; }
    lr=$(ratio "$zt" "$lt"); lt=$(fmt "$lt")
  fi
  printf "%-10s %9s %9s %9s %12s %12s\n" "$name" "$(fmt "$zt")" "$pt" "$lt" "$pr" "$lr"
done
# Call benchmarks: recursive functor calls (fib) and virtual method calls.
for name in fib method; do
  best_of "$ZOT" "$HERE/$name.zot"; zt=$BEST; zr=$RESULT
  pt="-"; lt="-"; pr="-"; lr="-"
  if [ $HAVE_PY = 1 ]; then
    best_of python3 "$HERE/$name.py"; pt=$BEST
    [ "$RESULT" = "$zr" ] || { echo "$name: python3 gives $RESULT, zot $zr" >&2; status=1; }
    pr=$(ratio "$zt" "$pt"); pt=$(fmt "$pt")
  fi
  if [ $HAVE_LUA = 1 ]; then
    best_of lua5.4 "$HERE/$name.lua"; lt=$BEST
    [ "$RESULT" = "$zr" ] || { echo "$name: lua5.4 gives $RESULT, zot $zr" >&2; status=1; }
    lr=$(ratio "$zt" "$lt"); lt=$(fmt "$lt")
  fi
  printf "%-10s %9s %9s %9s %12s %12s\n" "$name" "$(fmt "$zt")" "$pt" "$lt" "$pr" "$lr"
done
echo "(seconds, best of $RUNS wall-clock runs; a ratio below 1 means zot is faster)"
exit $status
