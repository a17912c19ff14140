#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what the tests need, builds the project twice
# (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer), and runs
# every test of both builds on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

# The buses of the test runs log to syslog only (scripts/quiet_bus.sh).
. scripts/quiet_bus.sh
quiet_bus "$PWD/build/quiet-bus"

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
