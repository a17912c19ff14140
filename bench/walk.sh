#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the normal-mode walk against rm -rf on identical trees, alternating,
# and counts system calls per removed item and the walk's peak resident size.
#
#   bench/walk.sh [BUILD_DIR]        (default: build/release)
#
# Environment: RUNS (pairs per tree, default 5), THREADS (removal threads;
# default the cleanup's own), BENCH_DIR (scratch folder on the file system
# to measure, default /var/tmp/qazu-bench), TREES (default "small large").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
build=${1:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_walk >/dev/null
driver=$(realpath "$build/bench/bench_walk")
dir=${BENCH_DIR:-/var/tmp/qazu-bench}
runs=${RUNS:-5}
threads=${THREADS:-}
trees=${TREES:-small large}
for tool in hyperfine strace /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "walk.sh: $tool is missing (scripts/deps.sh bench)" >&2; exit 2; }
done

rm -rf "$dir"
mkdir -p "$dir/home"
printf '~/tree/*\n' >"$dir/list.txt"
walk="$driver walk $dir/home $dir/list.txt $threads"
rmrf="rm -rf $dir/home/tree"

# name top sub files size
shape() {
  case "$1" in
    small) echo "100 10 100 1" ;;     # 100,000 files of 1 byte in 1,000 folders
    large) echo "50 2 100 65536" ;;   # 10,000 files of 64 KiB in 100 folders
  esac
}

for tree in $trees; do
  read -r top sub files size <<<"$(shape "$tree")"
  items=$((top + top * sub + top * sub * files))
  prepare="rm -rf $dir/home/tree && $driver build $dir/home/tree $top $sub $files $size && sync"
  echo "== $tree: $((top * sub * files)) files of $size bytes in $((top * sub)) folders, $items items"
  for ((i = 1; i <= runs; i++)); do
    # One pair per call, the order swapped every other pair.
    if ((i % 2)); then pair=("$walk" "$rmrf"); else pair=("$rmrf" "$walk"); fi
    hyperfine --style none --runs 1 --prepare "$prepare" \
      --export-json "$dir/$tree-$i.json" "${pair[@]}" >/dev/null 2>&1
  done
  python3 - "$dir" "$tree" "$runs" "$walk" <<'PY'
import json, statistics, sys
folder, tree, runs, walk = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ours, theirs, ratios = [], [], []
for i in range(1, runs + 1):
    results = json.load(open(f"{folder}/{tree}-{i}.json"))["results"]
    times = {r["command"]: r["mean"] for r in results}
    w = next(t for c, t in times.items() if c == walk)
    r = next(t for c, t in times.items() if c != walk)
    ours.append(w); theirs.append(r); ratios.append(w / r)
print(f"walk   median {statistics.median(ours):7.2f} s  ({', '.join(f'{t:.2f}' for t in ours)})")
print(f"rm -rf median {statistics.median(theirs):7.2f} s  ({', '.join(f'{t:.2f}' for t in theirs)})")
print(f"ratio  median {statistics.median(ratios):7.3f}    ({', '.join(f'{x:.3f}' for x in ratios)})")
PY
  for who in walk rmrf; do
    eval "$prepare"
    cmd=${!who}
    strace -c -f -o "$dir/strace-$tree-$who.txt" $cmd
    # The "total" line: % time, seconds, usecs/call, calls, [errors,] total.
    calls=$(awk '$NF == "total" { print $4 }' "$dir/strace-$tree-$who.txt")
    echo "$who: $calls system calls, $(python3 -c "print(f'{$calls / $items:.3f}')") per item"
  done
  eval "$prepare"
  /usr/bin/time -v -o "$dir/time-$tree.txt" $walk
  echo "walk peak resident size: $(awk -F': ' '/Maximum resident/ { print $2 }' "$dir/time-$tree.txt") KiB"
done
rm -rf "$dir"
