#!/bin/bash
# SPDX-License-Identifier: MIT
# The normal-mode run under a tight open-file limit: three 300-deep chains
# and 20 files in a listed folder (~/.cache/thumbnails/*, 923 items),
# removed by qazu-cleanup under `ulimit -n N` for each N given, with only
# standard input, output and error open at the start (as from a login
# shell). Prints per limit a table row: the exit status, the entries left,
# the start of the summary line, and whether rm -rf under the same limit
# removed the same tree.
#
#     bench/descriptor_limits.sh BUILD N...
#
# BUILD is a build folder (its root/ stage and tools/qazu-cleanup). No bus
# is reached; nothing outside a scratch folder under /var/tmp is touched.
set -eu
build=$(realpath "$1")
shift

fill() {
  mkdir -p "$1"
  python3 - "$1" <<'PY'
import os, sys
base = sys.argv[1]
for c in range(3):
    fd = os.open(base, os.O_RDONLY)
    name = "chain%d" % c
    for _ in range(300):
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd, name = below, "d"
    os.close(os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)
for i in range(20):
    open(os.path.join(base, "f%d" % i), "w").close()
PY
}

# Runs "$@" with every descriptor above 2 closed and the limit lowered.
limited() {
  local limit=$1
  shift
  (
    for entry in /proc/"$BASHPID"/fd/*; do
      fd=${entry##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done 2>/dev/null
    ulimit -n "$limit"
    exec "$@"
  )
}

for limit in "$@"; do
  work=$(mktemp -d /var/tmp/descriptor-limits.XXXXXX)
  root=$work/root home=$work/home
  plugins=$root/System/Library/Halvek/AmbrelPlugins
  mkdir -p "$plugins" "$root/etc" "$root/var/tmp"
  chmod 1777 "$root/var/tmp"
  cp -r "$build/root/System/Library/Halvek/AmbrelPlugins/Qazu.zinnet" "$plugins/"
  echo 'VERSION_ID="12.4"' >"$root/etc/os-release"
  # shellcheck disable=SC2088 # the list's own "~", not the shell's
  printf '~/.cache/thumbnails/*\n' >"$plugins/Qazu.zinnet/Resources/userCacheLocations.txt"
  fill "$home/.cache/thumbnails"
  status=0
  limited "$limit" env HOME="$home" XDG_CACHE_HOME= DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    "$build/tools/qazu-cleanup" --root "$root" >"$work/out" 2>&1 || status=$?
  summary=$(head -1 "$work/out")
  left=$(find "$home/.cache/thumbnails" -mindepth 1 -maxdepth 1 | wc -l)
  fill "$work/rm"
  rmStatus=0
  limited "$limit" rm -rf "$work/rm" 2>/dev/null || rmStatus=$?
  echo "| $limit | $status | $left | ${summary:0:110} | rm -rf: $rmStatus, $( [ -e "$work/rm" ] && echo left || echo gone) |"
  rm -rf "$work"
done
