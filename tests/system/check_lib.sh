# SPDX-License-Identifier: MIT
# Sourced by the checks that need no boot: check runs one named check,
# keeping its output for a failure, and finish_checks prints the closing
# line and answers whether all passed. The caller sets tmp (a scratch
# folder of its own) before the first check.
passed=0 failed=0

check() { # NAME COMMAND...
  local name=$1
  shift
  if "$@" >"$tmp/out" 2>&1; then
    echo "PASS: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    sed 's/^/    /' "$tmp/out"
    failed=$((failed + 1))
  fi
}

finish_checks() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
