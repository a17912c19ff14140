#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Usage: scripts/deps.sh [build|test|bench|system]...   (no argument: build and test)
set -euo pipefail

build=(cmake g++ make pkgconf libxml2-dev libsystemd-dev gettext libgtest-dev libgmock-dev)
test=(dbus-daemon dbus-bin python3 util-linux)
bench=(libbenchmark-dev hyperfine strace valgrind time)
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
    system) want+=("${build[@]}" "${test[@]}" "${system[@]}") ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
