#!/bin/sh
# Runs bench/containers_large.zot (ten million elements through the list walks and the sort) and
# fails when a step is wrong. Usage: bench/run_containers.sh [path/to/zot] (default build/zot).
set -e
here=$(cd "$(dirname "$0")" && pwd)
zot=${1:-"$here/../build/zot"}
out=$("$zot" "$here/containers_large.zot")
echo "$out"
if echo "$out" | grep -q WRONG; then echo "containers_large: a step went wrong" >&2; exit 1; fi
[ "$(echo "$out" | grep -c ' ok$')" -eq 10 ] || { echo "containers_large: steps missing" >&2; exit 1; }
