#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the project, stages a system root in the build tree
# with the plug-in bundle at its fixed path, fills a demo home with sample
# caches, previews the cleanup, runs the first-login host for it and shows
# what was freed; then logs in again to show that the same OS version is not
# cleaned twice, and why; last, it cleans fresh caches in the background
# pass. The build's output goes to build/demo.log.
#
# With DEMO_BUILD set to a build folder, the demo uses the programs built
# there as they are, installs and builds nothing, and works in
# DEMO_BUILD/demo: the test of the documentation's examples runs it so.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stage.sh

if [ -n "${DEMO_BUILD:-}" ]; then
  build=$DEMO_BUILD
  demo=$build/demo
else
  mkdir -p build
  log=$PWD/build/demo.log
  : >"$log"
  if ! scripts/deps.sh build test >>"$log" 2>&1; then
    echo "demo: installing the packages failed; see $log" >&2
    exit 1
  fi
  build=build/release
  echo "== Building (output in $log)"
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j "$(nproc)" --target ambrel-firstlogin qazu-cleanup ambrel-defaults Qazu; } >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "demo: the build failed; see $log" >&2
    exit 1
  fi
  demo=$PWD/build/demo
fi
root=$demo/root
home=$demo/home
rm -rf "$demo"
mkdir -p "$home"
stage_root "$build" "$root"
if [ -r /etc/os-release ]; then cp /etc/os-release "$root/etc/os-release"; fi
grep -q '^VERSION_ID=' "$root/etc/os-release" 2>/dev/null || echo 'VERSION_ID="1.0"' >>"$root/etc/os-release"

# Sample caches for every location of the shipped list, and things beside
# them that are not caches and must stay.
list="$root$QAZU_BUNDLE_PATH/Resources/userCacheLocations.txt"
fill_caches() {
  # "%C/" is the cache folder: ~/.cache here, since the demo sets no
  # XDG_CACHE_HOME.
  local line path dir
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      %C/*) path=.cache/${line#%C/} ;;
      *) path=${line#\~} ;;
    esac
    path=${path#/}
    [ -n "$path" ] || continue
    case "$path" in
      *'*') dir="$home/${path%??}"
            mkdir -p "$dir/sub"
            head -c 300000 /dev/urandom >"$dir/blob-1"
            head -c 200000 /dev/urandom >"$dir/sub/blob-2" ;;
      *) mkdir -p "$(dirname "$home/$path")"
         head -c 100000 /dev/urandom >"$home/$path" ;;
    esac
  done <"$list"
}
fill_caches
mkdir -p "$home/.cache/ibus" "$home/Documents"
echo "user dictionary" >"$home/.cache/ibus/user.dict"
echo "a letter" >"$home/Documents/letter.txt"

# Each login's private session bus logs to syslog only: its notices
# ("Failed to set fd limit" as root in a container) are no part of the demo.
. scripts/quiet_bus.sh
quiet_bus "$demo/quiet-bus"
as_user "$home"
host() {
  local status=0
  "${as_user[@]}" dbus-run-session -- "$build/tools/$1" --root "$root" "${@:2}" || status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

echo
echo "== Demo home before: $(du -sh "$home" | cut -f1)"
(cd "$home" && find . -type f | sort)
echo
echo "== What the cleanup would remove (qazu-cleanup --dry-run)"
host qazu-cleanup --dry-run
echo
echo "== First login (ambrel-firstlogin)"
host ambrel-firstlogin
echo
echo "== Demo home after: $(du -sh "$home" | cut -f1)"
(cd "$home" && find . -type f | sort)
echo
echo "== Second login on the same OS version (ambrel-firstlogin)"
host ambrel-firstlogin
echo
echo "== The same, as a script reads it (qazu-cleanup --json)"
host qazu-cleanup --json
echo
echo "== New caches, removed in the background pass (qazu-cleanup --deferred)"
fill_caches
as_user "$home"
host ambrel-defaults delete com.ostrel.Ambrel LastCacheCleanupProductVersion
host qazu-cleanup --deferred
