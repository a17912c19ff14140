#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How soon a cleanup run ends after SIGTERM, SIGINT or SIGHUP, and with what
# status: qazu-cleanup over FILES empty files directly in one listed folder
# (~/.cache/thumbnails/*), stopped in the walk (held there by its --verbose
# lines going into a pipe that is read only after the signal, so the time
# includes draining what backed up) and in the paced deferred pass. As root
# the program runs as nobody, whose record reads the preferences.
# Usage: bench/stop_signals.sh BUILD_DIR [FILES]
set -euo pipefail
build=$(cd "$1" && pwd)
files=${2:-30000}
. "$build/bundle_paths.sh"  # the holding folder's names
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
as=()
[ "$(id -u)" = 0 ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
now() { date +%s%N; }
flagSet() { # PLIST: whether the running flag is stored set
  python3 -c 'import plistlib,sys; sys.exit(0 if plistlib.load(open(sys.argv[1],"rb")).get("LastCacheCleanupStillRunning") else 1)' "$1" 2>/dev/null
}

echo "| mode | signal | status | ms from the signal to the exit | flag stored set | left for the next run |"
echo "|---|---|---|---|---|---|"
for mode in walk deferred; do
  for signal in TERM INT HUP; do
    home=$tmp/home
    rm -rf "$home" && mkdir -p "$home/.cache/thumbnails"
    (cd "$home/.cache/thumbnails" && seq -f "t%g" 1 "$files" | xargs touch)
    [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$home"
    args=(--root "$build/root" --verbose)
    [ "$mode" = deferred ] && args+=(--deferred)
    rm -f "$tmp/fifo" && mkfifo "$tmp/fifo" && chmod 0666 "$tmp/fifo"
    exec 3<>"$tmp/fifo"  # held open, read only after the signal
    env -i HOME="$home" PATH="$PATH" "${as[@]}" "$build/tools/qazu-cleanup" "${args[@]}" \
      >/dev/null 2>"$tmp/fifo" &
    pid=$!
    plist=$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist
    for _ in $(seq 1 300); do flagSet "$plist" && break; sleep 0.01; done
    if [ "$mode" = deferred ]; then cat <&3 >/dev/null & drain=$!; fi
    sleep 1
    start=$(now)
    kill -s "$signal" "$pid"
    if [ "$mode" = walk ]; then cat <&3 >/dev/null & drain=$!; fi
    status=0
    wait "$pid" || status=$?
    end=$(now)
    kill "$drain" 2>/dev/null || true
    exec 3<&-
    flag=no
    flagSet "$plist" && flag=yes
    left=$(( $(find "$home/.cache/thumbnails" -type f | wc -l) + $(find "$build/root$VF_SHARED_TEMP_FOLDER" -path "*/$VF_STARTUP_CLEANUP_FOLDER/$VF_HOLDING_FOLDER/*" -type f 2>/dev/null | wc -l) ))
    echo "| $mode | SIG$signal | $status | $(( (end - start) / 1000000 )) | $flag | $left |"
    find "$build/root$VF_SHARED_TEMP_FOLDER" -path "*/$VF_STARTUP_CLEANUP_FOLDER/$VF_HOLDING_FOLDER" -prune -exec rm -rf {} + 2>/dev/null || true
  done
done
