#!/usr/bin/env bash
# The float-loop and call benchmarks beside lua5.4 and python3, timed the way the
# peer harness times its own: a checked warm-up run of each, then ROUNDS rounds
# that run every implementation once (order rotated each round); medians and the
# zot/lua and zot/python ratios of medians are printed as a Markdown table.
# Usage: bash bench/run_extra.sh [BUILD_DIR] (from the project root); ROUNDS (default 7).
set -u
export LC_ALL=C
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
ZOT=$(cd "$BUILD" 2>/dev/null && pwd)/zot
ROUNDS=${ROUNDS:-7}
[ -x "$ZOT" ] || { echo "No interpreter at $ZOT; build first (make build)." >&2; exit 1; }
declare -A CMD=([zot]="$ZOT" [lua]=lua5.4 [python]=/usr/bin/python3)
declare -A EXT=([zot]=zot [lua]=lua [python]=py)
LANGS=(lua python zot)
for l in lua python; do command -v "${CMD[$l]}" >/dev/null 2>&1 || LANGS=("${LANGS[@]/$l}"); done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "| benchmark | lua | python | zot | zot/lua | zot/python |"
echo "|---|---|---|---|---|---|"
status=0
for b in float calls; do
  declare -A T=() OUT=()
  for l in ${LANGS[@]}; do
    OUT[$l]=$("${CMD[$l]}" "$HERE/$b.${EXT[$l]}" 2>&1)
  done
  for l in ${LANGS[@]}; do
    [ "${OUT[$l]}" = "${OUT[zot]}" ] || { echo "$b: $l prints ${OUT[$l]}, zot ${OUT[zot]}" >&2; status=1; }
  done
  n=${#LANGS[@]}
  for ((r = 0; r < ROUNDS; r++)); do
    for ((k = 0; k < n; k++)); do
      l=${LANGS[$(((k + r) % n))]}
      s=$EPOCHREALTIME
      "${CMD[$l]}" "$HERE/$b.${EXT[$l]}" >/dev/null 2>&1
      e=$EPOCHREALTIME
      T[$l]+="$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.6f", b - a }') "
    done
  done
  declare -A M=()
  for l in lua python zot; do
    if [ -n "${T[$l]:-}" ]; then M[$l]=$(tr ' ' '\n' <<<"${T[$l]}" | grep . | median); else M[$l]=0; fi
  done
  printf "| %s | %.3f | %.3f | %.3f | %s | %s |\n" "$b" "${M[lua]}" "${M[python]}" "${M[zot]}" \
    "$(ratio "${M[zot]}" "${M[lua]}")" "$(ratio "${M[zot]}" "${M[python]}")"
  unset T OUT M
done
exit $status
