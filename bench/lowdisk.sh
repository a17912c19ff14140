#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The low-disk trigger, whole process, as nobody:
#  1. the path that finds space not low (qazu-cleanup --if-low on a 64 MiB
#     tmpfs home, mostly empty) against /bin/true and against the cleanup's
#     other cheap path, the version gate's skip;
#  2. a low-disk run (LowDiskFreePercent 100: always low; the keep rules on,
#     the fixture hours old) of the browser-like fixture against a
#     normal-mode run by hand, alternating, on a folder of the disk under test.
# Usage: bench/lowdisk.sh [BUILD_DIR]   (default build/release; needs root:
# the tmpfs is mounted in a private mount namespace)
# Environment: RUNS (pairs of the second measure, default 6), SCALE (the browser
# fixture's counts divided by it, default 4), BENCH_DIR (default
# /var/tmp/qazu-lowdisk-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VF_LOWDISK_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "lowdisk.sh: needs root (a private mount namespace)" >&2; exit 2; }
  scripts/deps.sh bench
  VF_LOWDISK_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi
. scripts/stage.sh
build=${1:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target qazu-cleanup Qazu bench_walk >/dev/null
runs=${RUNS:-6}
scale=${SCALE:-4}
dir=${BENCH_DIR:-/var/tmp/qazu-lowdisk-bench}
cleanup=$PWD/$build/tools/qazu-cleanup
driver=$PWD/$build/bench/bench_walk

rm -rf "$dir"
mkdir -p "$dir"
chmod 755 "$dir"
root=$dir/root
stage_root "$build" "$root"
echo 'VERSION_ID="12.4"' >"$root/etc/os-release"
. "$build/bundle_paths.sh"
list=$root$QAZU_BUNDLE_PATH/Resources/userCacheLocations.txt

prefs() {  # HOME PLIST-BODY: the user's setup domain
  mkdir -p "$1/.config/ambrel/preferences"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict></plist>\n' "$2" \
    >"$1/.config/ambrel/preferences/com.ostrel.Ambrel.plist"
}

echo "== 1. not low: --if-low against /bin/true and the version gate's skip"
small=$dir/small
mkdir -p "$small"
mount -t tmpfs -o size=64m,mode=0755 tmpfs "$small"
mkdir -p "$small/.cache/thumbnails"
as_user "$small"
"${as_user[@]}" "$cleanup" --root "$root" >/dev/null  # records the version: the next plain run skips
"${as_user[@]}" "$cleanup" --root "$root" | grep -q "skipped: same OS version" || { echo "no skip" >&2; exit 1; }
"${as_user[@]}" "$cleanup" --root "$root" --if-low | grep -q "skipped: not low" || { echo "low?" >&2; exit 1; }
hyperfine -N --warmup 5 --runs 200 --export-json "$dir/notlow.json" \
  -n true "${as_user[*]} /bin/true" \
  -n if-low "${as_user[*]} $cleanup --root $root --if-low" \
  -n version-skip "${as_user[*]} $cleanup --root $root" >/dev/null
python3 - "$dir/notlow.json" <<'PY'
import json, sys
rs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = rs["true"]["median"]
for name in ("true", "if-low", "version-skip"):
    r = rs[name]
    print(f"  {name:13s} median {r['median']*1000:6.2f} ms  mean {r['mean']*1000:6.2f} ms  "
          f"min {r['min']*1000:6.2f} ms  ({r['median']/base:4.2f} x /bin/true)")
PY
umount "$small"

echo "== 2. a low-disk run against the normal mode: browser fixture / $scale"
home=$dir/home
mkdir -p "$home/.cache"
printf '%%C/bench/*\n' >"$list"
as_user "$home"
items=$("$driver" shape browser "$home/.cache/bench" "$scale")
echo "  $items items"
# Each run starts from the same tree, the version unrecorded and no hourly memory;
# the tree is hours old, so that the age rule (LowDiskKeepMinutes, default 60)
# judges every item and keeps none, as for caches that grew since the last run.
prepare="rm -rf $home/.cache/bench $home/.config/ambrel/preferences/com.ostrel.zinnet.Qazu.lowdisk && \
$driver shape browser $home/.cache/bench $scale >/dev/null && chown -R 65534:65534 $home && \
find $home/.cache/bench -exec touch -h -d '3 hours ago' {} + && sync"
prefs "$home" '<key>LowDiskFreePercent</key><integer>100</integer>'
chown -R 65534:65534 "$home"
normal="${as_user[*]} $cleanup --root $root --quiet"
low="${as_user[*]} $cleanup --root $root --quiet --if-low"
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then pair=("$low" "$normal"); else pair=("$normal" "$low"); fi
  # The plain run must find its version unrecorded: its preferences go too.
  hyperfine --runs 1 --prepare "$prepare && sed -i '/LastCacheCleanupProductVersion/,+1d' \
$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist" \
    --export-json "$dir/low-$i.json" "${pair[@]}" >/dev/null 2>&1
done
python3 - "$dir" "$runs" "$low" <<'PY'
import json, statistics, sys
folder, runs, low = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ours, theirs = [], []
for i in range(1, runs + 1):
    for r in json.load(open(f"{folder}/low-{i}.json"))["results"]:
        (ours if r["command"] == low else theirs).append(r["mean"])
ratios = [a / b for a, b in zip(ours, theirs)]
print(f"  low-disk run  median {statistics.median(ours):.3f} s  (runs: {', '.join(f'{t:.3f}' for t in ours)})")
print(f"  normal mode   median {statistics.median(theirs):.3f} s  (runs: {', '.join(f'{t:.3f}' for t in theirs)})")
print(f"  ratio low/normal: median {statistics.median(ratios):.3f}, range {min(ratios):.3f}-{max(ratios):.3f}")
PY
rm -rf "$dir"
