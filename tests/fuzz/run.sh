#!/bin/bash
# Builds the fuzz targets and runs each for SECONDS (default 600), all at
# once, on its growing corpus in $FUZZ_BUILD/corpus. Findings are written to
# $FUZZ_BUILD/findings; the exit code is non-zero when a target found one.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]      targets: script session multi codec pattern gen import
# (gen turns its input into a program of the language's statement shapes; import's input is a
# compiled-module file).
# Environment: FUZZ_BUILD (default build-fuzz), FUZZ_JOBS (build jobs),
# FUZZ_FLAGS (more libFuzzer flags).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECONDS_EACH=${1:-600}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(script session multi codec pattern gen import)
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# clang with libFuzzer: installed from Debian's packages when missing.
if ! command -v clang++ >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing: clang"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null || exit 1
  else
    echo "Missing: clang (install it with: sudo apt-get install clang)"
    exit 1
  fi
fi

cmake -S tests/fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DZOT_ROOT="$ROOT" >/dev/null || exit 1
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 || { tail -40 "$BUILD/build.log"; exit 1; }
# No fuzzing unless the confinement holds: a script's attempts to start
# programs or change the file system must all be refused.
"$BUILD/confine_check" || { echo "fuzz: the confinement check failed"; exit 1; }
python3 tests/fuzz/make_corpus.py "$ROOT" "$BUILD" || exit 1
mkdir -p "$BUILD/findings"

# One process per target, single-threaded: the interpreter's allocator is
# not made for threads, and libFuzzer's -fork and -jobs drive their children
# from threads of the parent process. More processes of one target may share
# its corpus directory (each reloads what the others add).
echo "Fuzzing ${TARGETS[*]} for ${SECONDS_EACH} s each"
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/seeds/$t"
  # A target with a dictionary of its own (a binary input format) uses it.
  dict="$BUILD/zot.dict"
  [ -f "tests/fuzz/$t.dict" ] && dict="tests/fuzz/$t.dict"
  # Output of the interpreter goes to /dev/null (the harness), its SysErr
  # writes too (close_fd_mask=2; libFuzzer keeps its own report stream).
  # -timeout: one input running longer than that is a hang.
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 \
    -max_len=8192 -close_fd_mask=2 -print_final_stats=1 -dict="$dict" \
    -artifact_prefix="$BUILD/findings/$t-" ${FUZZ_FLAGS:-} \
    "$BUILD/corpus/$t" "$BUILD/seeds/$t" >"$BUILD/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  if wait "${pids[$i]}"; then
    line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$BUILD/$t.log" | tail -1)
    echo "fuzz $t: ok: ${line:-$(tail -1 "$BUILD/$t.log")}"
  else
    status=1
    echo "fuzz $t: FAILED (log $BUILD/$t.log):"
    grep -E 'ERROR|zot fuzz:|SUMMARY|Test unit written|artifact' "$BUILD/$t.log" | head -20
  fi
done
exit $status
