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
# What the tests and the benchmarks both run: python3 (plistlib and json for
# the interop tests, the benchmark driver), util-linux (setpriv, unshare,
# taskset) and e2fsprogs (mkfs.ext4: the removal's tests and benchmark on an
# ext4 image).
scripts=(python3 util-linux e2fsprogs)
# A private session bus for the tests: dbus-daemon, which brings
# dbus-run-session; systemd brings busctl, a second bus client the
# notification tests speak with; bash-completion, which the completion
# scripts are run under in their tests; libpython3.11-testsuite holds
# plistlib's own test documents, which the property-list reader is held
# against.
test=(dbus-daemon systemd bash-completion libpython3.11-testsuite)
bench=(hyperfine strace valgrind time findutils)
# The libFuzzer harnesses: clang 14 and its fuzzer and sanitizer runtimes.
fuzz=(clang libclang-rt-14-dev)
# The booted-system test: the package build (Rules-Requires-Root: no, so no
# fakeroot), lintian, the bookworm tree and the container that boots it.
system=(debhelper dpkg-dev lintian mmdebstrap systemd-container)

want=()
[ $# -eq 0 ] && set -- build test
for group in "$@"; do
  case "$group" in
    build) want+=("${build[@]}") ;;
    test) want+=("${build[@]}" "${scripts[@]}" "${test[@]}") ;;
    bench) want+=("${build[@]}" "${scripts[@]}" "${bench[@]}") ;;
    fuzz) want+=("${build[@]}" "${fuzz[@]}") ;;
    system) want+=("${build[@]}" "${scripts[@]}" "${test[@]}" "${system[@]}") ;;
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
