#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What packaging/ installs, checked on this machine without booting: the
# units (systemd-analyze verify), the autostart entry against systemd's own
# generator, the boot-time emptying of the holding folders on a staged tree
# (as root also: as each folder's user with that user's own groups, and the
# holding paths it refuses), and a C client built through pkg-config and
# through the CMake package.
# Usage: tests/system/units_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Other users, as whom the boot cleanup runs, must reach the staged trees.
chmod 0755 "$tmp"
. "$here/check_lib.sh"
skip() { echo "SKIP: $1: $2"; }

# Staged with DESTDIR, as the bundle's path is absolute; the prefix links to
# its staged copy, so that the paths named in the installed files resolve.
prefix=$tmp/prefix
DESTDIR=$tmp/stage cmake --install "$build" --prefix "$prefix" >/dev/null ||
  { echo "FAIL: cmake --install"; exit 1; }
ln -s "$tmp/stage$prefix" "$prefix"
# Installed files by name: a build may put units and /etc outside the prefix.
installed() { find "$tmp/stage/" -name "$1" | head -n 1; }
multiarch=$(dirname "$(installed vfsupport.pc)")

# --- installed under the prefix given at install time, not the configured one
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
runpaths() { # every installed ELF object's RUNPATH, one "FILE: PATH" line each
  find "$tmp/stage" -type f -print0 | while IFS= read -r -d '' elf; do
    head -c 4 "$elf" | grep -q $'^\x7fELF' || continue
    readelf -d "$elf" | sed -n "s|^.*(R[UN]*PATH).*\[\(.*\)\]$|${elf#"$tmp/stage"}: \1|p"
  done
}
if grep -q '^VF_RELATIVE_RUNPATH:BOOL=ON' "$build/CMakeCache.txt"; then
  check "no RUNPATH names the configured prefix ($configured)" \
    sh -c 'runpaths=$1; echo "$runpaths"; test -n "$runpaths" && ! echo "$runpaths" | grep -qF "$2/"' - \
    "$(runpaths)" "$configured"
  # Nothing tells the loader where the staged libraries are: the RUNPATHs
  # alone lead there, and the plug-in takes the host's.
  mkdir -p "$tmp/run-home" "$tmp/stage/var/tmp" "$tmp/stage/etc"
  chmod 1777 "$tmp/stage/var/tmp"
  echo 'VERSION_ID="1.0"' >"$tmp/stage/etc/os-release"
  check "the installed host runs the installed plug-in, found by its RUNPATHs alone" \
    env -u LD_LIBRARY_PATH HOME="$tmp/run-home" "$prefix/bin/ambrel-firstlogin" --root "$tmp/stage" --quiet
fi
libdir_in_prefix=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
moved() { PKG_CONFIG_PATH=$multiarch pkg-config --define-variable=prefix=/elsewhere --variable="$1" vfsupport; }
check "pkg-config's libdir and includedir follow its prefix" \
  sh -c 'echo "$1 $2"; test "$1" = "/elsewhere/$3" -a "$2" = /elsewhere/include' - \
  "$(moved libdir)" "$(moved includedir)" "$libdir_in_prefix"
check "the autostart entry is where sessions read it (/etc/xdg/autostart), whatever the prefix" \
  test -f "$tmp/stage/etc/xdg/autostart/ambrel-firstlogin.desktop"
check "the installed scripts and units name the build's fixed paths, no placeholder left" \
  sh -c '! grep -l "@[A-Z_]*@" "$@"' - "$(installed ambrel-boot-cleanup)" \
  "$(installed ambrel-boot-cleanup.service)" "$(installed ambrel-firstlogin.service)"

# --- units
verify() { # user|system UNIT
  local mode=()
  [ "$1" = user ] && mode=(--user)
  XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze "${mode[@]}" verify --man=no "$2" 2>&1 |
    tee "$tmp/verify" >&2
  # verify reports a bad unit in its output; its status alone misses some.
  ! grep -q . "$tmp/verify"
}
mkdir -m 0700 "$tmp/runtime"
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze --user verify ambrel-firstlogin.service" \
    verify user "$(installed ambrel-firstlogin.service)"
  check "the user unit is a oneshot wanted by the login's default.target" \
    sh -c 'grep -qx Type=oneshot "$1" && grep -qx WantedBy=default.target "$1"' - \
    "$(installed ambrel-firstlogin.service)"
  check "a run stopped at logout (129, 130, 143) leaves the user unit not failed" \
    grep -qx 'SuccessExitStatus=129 130 143' "$(installed ambrel-firstlogin.service)"
  check "systemd-analyze verify ambrel-boot-cleanup.service" \
    verify system "$(installed ambrel-boot-cleanup.service)"
  lowdisk=$(installed ambrel-lowdisk.service)
  timer=$(installed ambrel-lowdisk.timer)
  check "systemd-analyze --user verify ambrel-lowdisk.service" verify user "$lowdisk"
  check "systemd-analyze --user verify ambrel-lowdisk.timer" \
    verify user "$timer"
  check "the low-disk service: a oneshot of qazu-cleanup --if-low at nice 19, idle I/O" \
    sh -c 'grep -qx Type=oneshot "$1" && grep -qx "ExecStart=$2/bin/qazu-cleanup --if-low" "$1" &&
      grep -qx Nice=19 "$1" && grep -qx IOSchedulingClass=idle "$1"' - "$lowdisk" "$prefix"
  check "the low-disk timer: minutes after login, every 15 minutes, spread, wanted by timers.target" \
    sh -c 'grep -q "^OnStartupSec=[1-9][0-9]*min$" "$1" && grep -qx OnUnitActiveSec=15min "$1" &&
      grep -q "^RandomizedDelaySec=[1-9]" "$1" && grep -qx WantedBy=timers.target "$1"' - "$timer"
  # Only the timer is enabled; neither unit orders itself before anything,
  # so no login target waits for a check.
  check "the low-disk units hold up nothing: no Before=, the service not installed into a target" \
    sh -c '! grep -q "^Before=" "$1" "$2" && ! grep -q "^\[Install\]" "$1"' - "$lowdisk" "$timer"
else
  skip "systemd-analyze verify" "systemd-analyze is not installed"
fi

# --- the autostart entry, through the generator that turns entries into units
generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
autostart() { # XDG-DIR: the units the generator makes from it
  rm -rf "$tmp/gen" && mkdir -p "$tmp/gen"
  PATH=$prefix/bin:$PATH XDG_CONFIG_HOME=$tmp/none XDG_CONFIG_DIRS=$1 "$generator" "$tmp/gen" "$tmp/gen" "$tmp/gen" &&
    find "$tmp/gen" -name '*ambrel*'
}
if [ -x "$generator" ]; then
  entry=$(installed ambrel-firstlogin.desktop)
  mkdir -p "$tmp/control/autostart"
  grep -v '^X-systemd-skip=' "$entry" >"$tmp/control/autostart/ambrel-firstlogin.desktop"
  check "the generator makes a unit from the entry without X-systemd-skip (control)" \
    test -n "$(autostart "$tmp/control")"
  check "the generator skips the installed autostart entry" \
    test -z "$(autostart "$(dirname "$(dirname "$entry")")")"
else
  skip "the autostart entry" "$generator is not installed"
fi

# --- emptying the holding folders at boot, on a staged tree
me=$(id -u)
cleanup_tool=$(installed ambrel-boot-cleanup)
stage() { # ROOT
  local root=$1 user=$1/var/tmp/ambrel-$me
  mkdir -p "$root/var/tmp" "$user/0" "$user/Cleanup At Startup/Caches/a/b/c" \
    "$root/var/tmp/neighbour/Cleanup At Startup/Caches" \
    "$root/var/tmp/ambrel-x/Cleanup At Startup/Caches" "$root/outside"
  chmod 1777 "$root/var/tmp"
  chmod 0700 "$user" "$user/0"
  echo keep >"$user/0/private"
  echo keep >"$user/Cleanup At Startup/other"
  echo gone >"$user/Cleanup At Startup/Caches/a/b/c/file"
  echo keep >"$root/outside/target"
  ln -s ../../../../../outside "$user/Cleanup At Startup/Caches/a/link"
  echo keep >"$root/var/tmp/neighbour/Cleanup At Startup/Caches/file"
  echo keep >"$root/var/tmp/ambrel-x/Cleanup At Startup/Caches/file"
}
emptied() { # ROOT: the holding folder is gone, everything else is there
  local root=$1 user=$1/var/tmp/ambrel-$me
  test ! -e "$user/Cleanup At Startup/Caches" &&
    test -f "$user/0/private" -a -f "$user/Cleanup At Startup/other" &&
    test -f "$root/outside/target" &&
    test -f "$root/var/tmp/neighbour/Cleanup At Startup/Caches/file" &&
    test -f "$root/var/tmp/ambrel-x/Cleanup At Startup/Caches/file"
}
stage "$tmp/boot"
check "at boot: the boot cleanup runs on a staged tree" "$cleanup_tool" "$tmp/boot"
check "at boot: the holding folder goes; its neighbours, the private folder and link targets stay" \
  emptied "$tmp/boot"
# Nothing to do, the holding folder absent or empty (as every run leaves
# it): no failure and not a line, and an empty folder stays.
quiet_run() { # ROOT
  local out status
  out=$("$cleanup_tool" "$1" 2>&1)
  status=$?
  printf '%s\n' "$out"
  test "$status" -eq 0 -a -z "$out"
}
check "at boot: an absent holding folder is no failure and no news" quiet_run "$tmp/boot"
mkdir -m 0700 "$tmp/boot/var/tmp/ambrel-$me/Cleanup At Startup/Caches"
kept_quiet() { quiet_run "$1" && test -d "$2"; }
check "at boot: an empty holding folder is no failure and no news, and stays" \
  kept_quiet "$tmp/boot" "$tmp/boot/var/tmp/ambrel-$me/Cleanup At Startup/Caches"

# --- as root: each holding folder emptied as its user, with that user's groups
# The user is nobody; G is a group nobody is not in and U a UID without a
# user, both unused here, so that the test adds no user or group.
unused() { # passwd|group: the first ID from 4242 on that the database lacks
  local id=4242
  while getent "$1" "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}
if [ "$me" -ne 0 ]; then
  skip "at boot, as root" "needs root to make other users' folders"
elif ! nobody=$(getent passwd nobody | cut -d: -f3) || [ -z "$nobody" ] || ! command -v setpriv >/dev/null; then
  skip "at boot, as root" "needs the user nobody and setpriv"
else
  G=$(unused group) U=$(unused passwd)
  # Stages nobody's ambrel-UID in ROOT as made inside a setgid folder of
  # group G, whose group it carries. KIND says what lies below it:
  #   plain   "Cleanup At Startup/Caches" of nobody's, with files
  #   group   the same, with a folder root:G 0770 of three files in Caches
  #   link    "Cleanup At Startup" a link to a folder root:G 0770 that holds
  #           "Caches" with three files
  held() { # ROOT KIND
    local root=$1 user=$1/var/tmp/ambrel-$nobody shared
    mkdir -p "$root/var/tmp" "$user"
    chmod 1777 "$root/var/tmp"
    chown "$nobody:$G" "$user"
    chmod 02755 "$user"
    case $2 in
      plain | group)
        mkdir -p "$user/Cleanup At Startup/Caches/a/b"
        echo gone >"$user/Cleanup At Startup/Caches/a/b/file"
        chown -R "$nobody:$G" "$user/Cleanup At Startup"
        chmod 0700 "$user/Cleanup At Startup" "$user/Cleanup At Startup/Caches"
        ;;
    esac
    case $2 in
      group) shared="$user/Cleanup At Startup/Caches/shared" ;;
      link)
        ln -s ../../../shared "$user/Cleanup At Startup"
        chown -h "$nobody:$G" "$user/Cleanup At Startup"
        mkdir -m 0770 "$root/shared"
        chown "root:$G" "$root/shared"
        shared=$root/shared/Caches
        ;;
      *) return ;;
    esac
    mkdir -m 0770 "$shared"
    for n in 1 2 3; do echo keep >"$shared/$n"; done
    chown -R "root:$G" "$shared"
    chmod 0660 "$shared"/*
  }
  # The files of group G's folder, wherever the kind put it.
  group_files() { find "$1/shared" "$1/var/tmp/ambrel-$nobody/Cleanup At Startup/Caches/shared" \
    -type f 2>/dev/null | wc -l; }
  # The removal with the group taken from the user's folder: the control.
  old_boot() { # ROOT
    local dir=$1/var/tmp/ambrel-$nobody
    setpriv --reuid="$nobody" --regid="$(stat -c %g -- "$dir")" --clear-groups -- \
      rm -rf --one-file-system -- "$dir/Cleanup At Startup/Caches" 2>/dev/null
  }
  for kind in group link; do
    held "$tmp/control-$kind" "$kind"
    old_boot "$tmp/control-$kind"
    check "control: rm with the folder's group removes the $kind fixture's files of group G" \
      test "$(group_files "$tmp/control-$kind")" -eq 0
    held "$tmp/$kind" "$kind"
    "$cleanup_tool" "$tmp/$kind" >"$tmp/$kind.out" 2>&1
    check "at boot, as root: the $kind fixture's three files of group G stay" \
      sh -c 'cat "$1"; test "$2" -eq 3' - "$tmp/$kind.out" "$(group_files "$tmp/$kind")"
  done
  check "at boot, as root: a planted link is refused with a message" \
    grep -qxF "Skipped $tmp/link/var/tmp/ambrel-$nobody/Cleanup At Startup/Caches: Cleanup At Startup is a link, not a folder" \
    "$tmp/link.out"
  check "at boot, as root: rm runs with nobody's own groups (Permission denied in G's folder)" \
    grep -q "Permission denied" "$tmp/group.out"

  held "$tmp/plain" plain
  check "at boot, as root: the user's holding folder is emptied as the user" \
    sh -c '"$1" "$2" && test ! -e "$2/var/tmp/ambrel-$3/Cleanup At Startup/Caches" &&
      test -d "$2/var/tmp/ambrel-$3/Cleanup At Startup"' - "$cleanup_tool" "$tmp/plain" "$nobody"

  # Refused holding paths: FIXTURE-CHANGE and the reason that must be given.
  # Each starts from the plain kind; the file in Caches must stay.
  refused() { # NAME REASON COMMAND...: COMMAND changes the plain fixture at $user
    local name=$1 reason=$2 r=$tmp/refused-${1// /-}
    shift 2
    held "$r" plain
    local user=$r/var/tmp/ambrel-$nobody
    local holding="$user/Cleanup At Startup/Caches" file="$user/Cleanup At Startup/Caches/a/b/file"
    "$@"
    "$cleanup_tool" "$r" >"$r.out" 2>&1
    check "at boot, as root: refused, $name" sh -c 'cat "$1"; test -f "$2" &&
      grep -qxF "Skipped $3: $4" "$1"' - "$r.out" "$file" "$holding" "$reason"
  }
  refused "ambrel-UID of another owner" "ambrel-$nobody belongs to UID $U, not $nobody" \
    eval 'chown "$U" "$user"'
  refused "Cleanup At Startup writable by its group" "Cleanup At Startup is writable by others than its owner" \
    eval 'chmod 0770 "$user/Cleanup At Startup"'
  refused "Caches writable by all" "Caches is writable by others than its owner" \
    eval 'chmod 0777 "$user/Cleanup At Startup/Caches"'
  refused "Caches of another owner" "Caches belongs to UID $U, not $nobody" \
    eval 'chown "$U" "$user/Cleanup At Startup/Caches"'
  # The folder itself moved away and a link of nobody's put in its place,
  # leading to it: the holding folder is reached, but not through real folders.
  refused "ambrel-UID a link" "ambrel-$nobody is a link, not a folder" \
    eval 'mv "$user" "$r/elsewhere" && ln -s ../../elsewhere "$user"'
  refused "Caches a link" "Caches is a link, not a folder" \
    eval 'mv "$user/Cleanup At Startup/Caches" "$user/kept" && ln -s ../kept "$user/Cleanup At Startup/Caches"'

  # A UID without a user: nothing runs as it.
  mkdir -p "$tmp/nouser/var/tmp/ambrel-$U/Cleanup At Startup/Caches"
  chmod 1777 "$tmp/nouser/var/tmp"
  echo keep >"$tmp/nouser/var/tmp/ambrel-$U/Cleanup At Startup/Caches/file"
  chown -R "$U:$U" "$tmp/nouser/var/tmp/ambrel-$U"
  chmod -R go-w "$tmp/nouser/var/tmp/ambrel-$U"
  "$cleanup_tool" "$tmp/nouser" >"$tmp/nouser.out" 2>&1
  check "at boot, as root: a UID without a user is passed over with a message" \
    sh -c 'cat "$1"; test -f "$2/Caches/file" && grep -qxF "Skipped $2/Caches: no user has UID $3" "$1"' - \
    "$tmp/nouser.out" "$tmp/nouser/var/tmp/ambrel-$U/Cleanup At Startup" "$U"

  # Positive control for the boot's not using tmpfiles: a rule on the same
  # glob, run by root, follows a link planted in a user's folder.
  mkdir -p "$tmp/tmpfiles/var/tmp/ambrel-$U" "$tmp/tmpfiles/home/victim/Caches" "$tmp/tmpfiles/usr/lib/tmpfiles.d"
  echo keep >"$tmp/tmpfiles/home/victim/Caches/file"
  ln -s ../../../home/victim "$tmp/tmpfiles/var/tmp/ambrel-$U/Cleanup At Startup"
  echo 'R! "/var/tmp/ambrel-*/Cleanup At Startup/Caches"' >"$tmp/tmpfiles/usr/lib/tmpfiles.d/glob.conf"
  if command -v systemd-tmpfiles >/dev/null; then
    check "control: a tmpfiles rule on the glob removes through a planted link" \
      sh -c 'systemd-tmpfiles --root="$1" --boot --remove; test ! -e "$1/home/victim/Caches"' - "$tmp/tmpfiles"
  fi
fi

# --- the library for other programs
# The library's RUNPATH names the private folder under the configured prefix,
# not this staged one: the linker and the loader are told where it is here.
libdir=$(dirname "$multiarch")
private=$libdir/ambrel
export LD_LIBRARY_PATH=$libdir:$private
client=$here/vfsupport_check.c
check "a C program built with pkg-config --cflags --libs vfsupport calls the library" \
  sh -c 'cc -Wall -Werror -Wl,-rpath-link,"$4" -o "$1/pc-client" "$2" $(PKG_CONFIG_PATH="$3" pkg-config --cflags --libs vfsupport) &&
    test "$("$1/pc-client")" = ok' - "$tmp" "$client" "$multiarch" "$private"
mkdir -p "$tmp/cmake-client"
cp "$client" "$tmp/cmake-client/"
cat >"$tmp/cmake-client/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(client LANGUAGES C)
find_package(vfsupport 1 REQUIRED)
add_executable(client vfsupport_check.c)
target_link_libraries(client PRIVATE vfsupport::vfsupport)
EOF
check "find_package(vfsupport) gives vfsupport::vfsupport to a C program" \
  sh -c 'cmake -S "$1" -B "$1/build" -DCMAKE_PREFIX_PATH="$2" -DCMAKE_C_FLAGS="-Wall -Werror" \
      -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$3" &&
    cmake --build "$1/build" && test "$("$1/build/client")" = ok' - "$tmp/cmake-client" "$prefix" "$private"

finish_checks
