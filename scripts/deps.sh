#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and benchmarking need.
# Usage: scripts/deps.sh [build|test|bench|fuzz|system]...   (no argument: build and test)
# Every group but build also needs build. Waits for a package lock that
# another apt holds (up to 10 minutes) instead of failing.
set -euo pipefail

# cmake's Makefile generator needs make; msgfmt (gettext) compiles the
# bundle's catalogs.
build=(cmake g++ make pkgconf libxml2-dev libsystemd-dev gettext libgtest-dev libgmock-dev)
# A private session bus for the tests (dbus-run-session, dbus-daemon);
# python3's plistlib for the property-list interop tests; setpriv and unshare;
# mkfs.ext4 (e2fsprogs) for the removal's tests on an ext4 image.
test=(dbus-daemon dbus-bin python3 util-linux e2fsprogs)
bench=(hyperfine strace valgrind time python3 util-linux e2fsprogs findutils)
# The libFuzzer harnesses: clang 14 and its fuzzer and sanitizer runtimes.
fuzz=(clang libclang-rt-14-dev)
# The booted-system test: the package build, lintian, the bookworm tree and
# the container that boots it.
system=(debhelper dpkg-dev fakeroot lintian mmdebstrap systemd-container)

want=()
[ $# -eq 0 ] && set -- build test
for group in "$@"; do
  case "$group" in
    build) want+=("${build[@]}") ;;
    test) want+=("${build[@]}" "${test[@]}") ;;
    bench) want+=("${build[@]}" "${bench[@]}") ;;
    fuzz) want+=("${build[@]}" "${fuzz[@]}") ;;
    system) want+=("${build[@]}" "${test[@]}" "${system[@]}") ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

# Each package once, in the order first named.
declare -A seen=()
missing=()
for pkg in "${want[@]}"; do
  [ -z "${seen[$pkg]:-}" ] || continue
  seen[$pkg]=1
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
lock_wait=600
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")

# apt-get update takes the package lists' lock without waiting for it: retry
# while another apt holds it.
update() {
  local waited=0 out
  until out=$("${apt[@]}" update -qq 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$out" || [ "$waited" -ge "$lock_wait" ]; then
      echo "$out" >&2
      return 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
}

echo "Installing: ${missing[*]}"
update
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
