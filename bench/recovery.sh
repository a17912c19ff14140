#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the run after a killed cleanup leaves, on real processes and a private
# session bus. A holder run is at work on FILES files (in FOLDERS folders)
# with its flag stored set; a second run waits for it and is ended by a post
# from another process (post) or by its 60-second time-out (timeout), or no
# second run comes at all (none). The holder is then killed with SIGKILL and
# a normal-mode run follows. Prints the files left in the home and in the
# holding folder after it.
# Usage: bench/recovery.sh [BUILD_DIR] [HOLDER_MODE] [WAIT_END]
#   HOLDER_MODE: deferred (default) or normal; WAIT_END: post (default),
#   timeout or none. FILES=100000 FOLDERS=1000 BENCH_DIR=/var/tmp
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stage.sh
build=${1:-build/release}
holder_mode=${2:-deferred}
wait_end=${3:-post}
files=${FILES:-100000}
folders=${FOLDERS:-1000}
cleanup=$PWD/$build/tools/qazu-cleanup
[ -x "$cleanup" ] || { echo "no $cleanup: build first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qazu-recovery-XXXXXX")
bus_pid=
trap '[ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
root=$work/root
home=$work/home
stage_root "$build" "$root"
echo 'VERSION_ID="12.4"' >"$root/etc/os-release"
printf '~/.cache/thumbnails/*\n' >"$root$QAZU_BUNDLE_PATH/Resources/userCacheLocations.txt"
per=$((files / folders))
for ((d = 0; d < folders; d++)); do
  mkdir -p "$home/.cache/thumbnails/big/d$d"
  (cd "$home/.cache/thumbnails/big/d$d" && seq -f "f%.0f" 1 "$per" | xargs touch)
done
mkdir -p "$work/bus"
as_user "$home"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$work/bus"
bus=unix:path=$work/bus/socket
"${as_user[@]}" dbus-daemon --session --nofork --nopidfile --address="$bus" 2>/dev/null &
bus_pid=$!
for _ in $(seq 250); do [ -S "$work/bus/socket" ] && break; sleep 0.02; done
run=("${as_user[@]}" env DBUS_SESSION_BUS_ADDRESS="$bus" "$cleanup" --root "$root" --verbose)
prefs=$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist
flag_set() { grep -A1 LastCacheCleanupStillRunning "$prefs" 2>/dev/null | grep -q '<true/>'; }

mode_arg=()
[ "$holder_mode" = deferred ] && mode_arg=(--deferred)
"${run[@]}" "${mode_arg[@]}" >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 3000); do flag_set && break; sleep 0.01; done
flag_set || { echo "the holder never stored its flag" >&2; exit 1; }

if [ "$wait_end" != none ]; then
  "${run[@]}" >"$work/waiter.out" 2>&1 &
  waiter=$!
  until grep -q "another instance already running" "$work/waiter.out"; do sleep 0.05; done
  while [ "$wait_end" = post ] && kill -0 "$waiter" 2>/dev/null; do
    "${as_user[@]}" env DBUS_SESSION_BUS_ADDRESS="$bus" busctl --user emit /com/ostrel/Notification \
      com.ostrel.Notification Posted s com.ostrel.zinnet.qazu.cachecleanupcomplete
    sleep 0.2
  done
  wait "$waiter" || true
  echo "waiter: $(tail -n 1 "$work/waiter.out")"
fi
kill -0 "$holder" 2>/dev/null || { echo "the holder ended before it was killed: use more files" >&2; exit 1; }
echo "flag stored set when the holder is killed: $(flag_set && echo yes || echo no)"
kill -9 "$holder"
wait "$holder" 2>/dev/null || true
# The holding folder's names as the build set them (stage_root read them).
holding=$(find "$root$VF_SHARED_TEMP_FOLDER" -maxdepth 3 -type d -name "$VF_HOLDING_FOLDER" \
  -path "*/$VF_STARTUP_CLEANUP_FOLDER/$VF_HOLDING_FOLDER")
count() { [ -e "$1" ] && find "$1" -type f | wc -l || echo 0; }
echo "after the kill: home $(count "$home/.cache/thumbnails") files, holding folder $(count "$holding") files"
start=$(date +%s.%N)
"${run[@]}" >"$work/next.out" 2>&1 || true
end=$(date +%s.%N)
echo "next run: $(tail -n 1 "$work/next.out") ($(python3 -c "print(f'{$end - $start:.1f}')") s)"
echo "after it: home $(count "$home/.cache/thumbnails") files, holding folder $(count "$holding") files"
