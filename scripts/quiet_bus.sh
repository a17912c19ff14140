# SPDX-License-Identifier: MIT
# Sourced by the test command and the demo.

# quiet_bus FOLDER: puts first on PATH a dbus-daemon (in FOLDER) that logs
# to syslog only. dbus-daemon, started as root without the right to raise
# its descriptor limit (in a container), says so on stderr ("Failed to set
# fd limit") each time, at any moment of the run; the buses that
# dbus-run-session and the tests start by name then keep their notices out
# of the output. A bus that cannot start still fails dbus-run-session, which
# says so on its own stderr.
quiet_bus() {
  local folder=$1 daemon
  PATH=${PATH//"$folder:"/}
  if ! daemon=$(command -v dbus-daemon); then
    echo "quiet_bus: no dbus-daemon on PATH" >&2
    return 1
  fi
  mkdir -p "$folder"
  printf '#!/bin/sh\nexec "%s" --syslog-only "$@"\n' "$daemon" >"$folder/dbus-daemon"
  chmod 755 "$folder/dbus-daemon"
  export PATH="$folder:$PATH"
}
