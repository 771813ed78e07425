#!/bin/sh
# Times bench/print_bench.zot: one million integers and one million floats
# printed to a file. Usage: bench/run_print.sh [path/to/zot] (default build/zot).
set -e
here=$(cd "$(dirname "$0")" && pwd)
zot=${1:-"$here/../build/zot"}
out=/tmp/zot_print_bench.txt
rm -f "$out"
start=$(date +%s.%N)
"$zot" "$here/print_bench.zot"
end=$(date +%s.%N)
lines=$(wc -l < "$out")
bytes=$(wc -c < "$out")
[ "$lines" -eq 1000000 ] || { echo "print_bench: expected 1000000 lines, got $lines" >&2; exit 1; }
[ "$(tail -n 1 "$out")" = "999999 369999.63" ] || { echo "print_bench: wrong last line" >&2; exit 1; }
echo "print_bench: 2000000 numbers, $bytes bytes in $(awk "BEGIN { print $end - $start }") s"
rm -f "$out"
