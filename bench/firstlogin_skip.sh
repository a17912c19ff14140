#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first-login host on the path that has nothing to do: the OS version was
# cleaned for this user already. Whole process, median of many runs, and the
# instruction count of one run.
# Usage: bench/firstlogin_skip.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
. scripts/stage.sh
build=${1:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target ambrel-firstlogin Qazu >/dev/null

work=$(mktemp -d /tmp/ambrel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
root=$work/root
home=$work/home
mkdir -p "$home"
stage_root "$build" "$root"
echo 'VERSION_ID="12.4"' >"$root/etc/os-release"

# As root, measured as nobody: the superuser never takes the skip path.
as_user "$home"
host=("${as_user[@]}" "$PWD/$build/tools/ambrel-firstlogin" --root "$root")

"${host[@]}" >/dev/null  # the first login cleans and records the version
"${host[@]}" | grep -q "skipped: same OS version" || { echo "skip run failed" >&2; exit 1; }

hyperfine --warmup 3 --runs 40 --export-json "$work/skip.json" "${host[*]} >/dev/null" >/dev/null
python3 - "$work/skip.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"skip path, whole process: median {r['median']*1000:.2f} ms, "
      f"mean {r['mean']*1000:.2f} ms, min {r['min']*1000:.2f} ms over {len(r['times'])} runs")
PY
"${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
  "$PWD/$build/tools/ambrel-firstlogin" --root "$root" >/dev/null 2>"$work/cg.log"
grep -o 'Collected : [0-9]*' "$work/cg.log" | sed 's/Collected :/skip path, instructions:/'
