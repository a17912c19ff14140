#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what the tests need, builds the project twice
# (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer), and runs
# every test of both builds on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

# dbus-daemon, started as root without the right to raise its descriptor
# limit (in a container), says so on stderr ("Failed to set fd limit") each
# time; the buses of the test runs (dbus-run-session's, and those the tests
# start by name) log to syslog only.
quiet_bus=$PWD/build/quiet-bus
PATH=${PATH//"$quiet_bus:"/}
mkdir -p "$quiet_bus"
printf '#!/bin/sh\nexec %s --syslog-only "$@"\n' "$(command -v dbus-daemon)" >"$quiet_bus/dbus-daemon"
chmod +x "$quiet_bus/dbus-daemon"
export PATH="$quiet_bus:$PATH"

jobs=${VF_JOBS:-$(nproc)}
variants=${VF_VARIANTS:-"release sanitize"}
for variant in $variants; do
  case "$variant" in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DVF_SANITIZE=ON -DVF_BENCH=OFF) ;;
    *) echo "test.sh: unknown variant '$variant'" >&2; exit 2 ;;
  esac
  echo "== $variant build"
  cmake -S . -B "build/$variant" -DVF_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "build/$variant" -j "$jobs"
  echo "== $variant tests"
  dbus-run-session -- ctest --test-dir "build/$variant" --output-on-failure \
    -j "$jobs" --timeout 600
done
