#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The system test where it cannot run (as a user other than root, it cannot
# boot a container): a developer's run skips it and passes, while a run with
# VF_SYSTEM_REQUIRED=1, as .ci/run makes it, fails and says why. As root the
# test runs tests/system/run.sh as nobody.
# Usage: tests/system/skip_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$source_dir/tests/system/check_lib.sh"
as_other=()
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv >/dev/null || ! getent passwd nobody >/dev/null; then
    echo "SKIP: the system test's skip: needs setpriv and the user nobody"
    exit 0
  fi
  as_other=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
chmod 0755 "$tmp"
system() { # REQUIRED: run.sh's output in $tmp/system.out, its status returned
  env -i PATH="$PATH" HOME="$tmp" ${1:+VF_SYSTEM_REQUIRED=$1} \
    "${as_other[@]}" "$source_dir/tests/system/run.sh" >"$tmp/system.out" 2>&1
}
skipped() { system "$1"; local status=$?; cat "$tmp/system.out"; test "$status" -eq 0 && grep -q '^SKIP: system test: needs root' "$tmp/system.out"; }
refused() { system 1; local status=$?; cat "$tmp/system.out"; test "$status" -ne 0 && grep -q '^FAIL: system test: cannot run: needs root' "$tmp/system.out"; }
check "a developer's run skips the system test it cannot run, and passes" skipped ""
check "VF_SYSTEM_REQUIRED=0 skips it too" skipped 0
check "VF_SYSTEM_REQUIRED=1 (CI) fails a system test that cannot run" refused
check ".ci/run requires the system test unless told otherwise" \
  grep -q 'VF_SYSTEM_REQUIRED=${VF_SYSTEM_REQUIRED:-1} exec tests/system/run.sh' "$source_dir/.ci/run"
finish_checks
