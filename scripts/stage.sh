# SPDX-License-Identifier: MIT
# Sourced by the demo and the benchmarks.

# stage_root BUILD ROOT: a system root with the bundle built in BUILD at its
# fixed path and a shared var/tmp for the per-user folders. Sets the fixed
# paths (QAZU_BUNDLE_PATH, VF_PLUGIN_FOLDER) as the build wrote them.
stage_root() {
  . "$1/bundle_paths.sh"
  mkdir -p "$2/etc" "$2/var/tmp" "$2$VF_PLUGIN_FOLDER"
  chmod 1777 "$2/var/tmp"
  cp -a "$1/root$QAZU_BUNDLE_PATH" "$2$VF_PLUGIN_FOLDER/"
}

# as_user HOME: sets the array as_user to the prefix that runs a program in
# a clean environment for HOME. As root it runs as nobody and hands HOME to
# nobody: the superuser's state record is by design never loaded from its
# preferences, so root would never see a recorded version or a running flag.
as_user() {
  as_user=(env -i PATH="$PATH" HOME="$1" LANG=C.UTF-8)
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$1"
    as_user+=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  fi
}
