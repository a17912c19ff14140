#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What packaging/ installs, checked on this machine without booting: the
# units (systemd-analyze verify), the autostart entry against systemd's own
# generator, the boot-time emptying of the holding folders on a staged tree,
# and a C client built through pkg-config and through the CMake package.
# Usage: tests/system/units_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Other users, as whom the boot cleanup runs, must reach the staged trees.
chmod 0755 "$tmp"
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
  check "systemd-analyze verify ambrel-boot-cleanup.service" \
    verify system "$(installed ambrel-boot-cleanup.service)"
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
check "at boot: nothing to do is not a failure" "$cleanup_tool" "$tmp/boot"

if [ "$me" -eq 0 ]; then
  # Someone plants ambrel-666 with "Cleanup At Startup" linked to another
  # user's home, and an ambrel-1001 of theirs for that user's UID.
  plant() { # ROOT
    local root=$1
    stage "$root"
    mkdir -p "$root/home/victim/Caches" "$root/var/tmp/ambrel-666" \
      "$root/var/tmp/ambrel-1001/Cleanup At Startup/Caches"
    echo keep >"$root/home/victim/Caches/file"
    echo keep >"$root/var/tmp/ambrel-1001/Cleanup At Startup/Caches/file"
    ln -s ../../../home/victim "$root/var/tmp/ambrel-666/Cleanup At Startup"
    chown -R 1001:1001 "$root/home/victim"
    chown -hR 666:666 "$root/var/tmp/ambrel-666" "$root/var/tmp/ambrel-1001"
    mkdir -p "$root/var/tmp/ambrel-1000/Cleanup At Startup/Caches/d"
    echo gone >"$root/var/tmp/ambrel-1000/Cleanup At Startup/Caches/d/file"
    chown -R 1000:1000 "$root/var/tmp/ambrel-1000"
  }
  # Positive control: a tmpfiles rule on the same glob follows the link and
  # removes the other user's folder, which is why the boot does not use one.
  plant "$tmp/tmpfiles"
  mkdir -p "$tmp/tmpfiles/usr/lib/tmpfiles.d"
  echo 'R! "/var/tmp/ambrel-*/Cleanup At Startup/Caches"' >"$tmp/tmpfiles/usr/lib/tmpfiles.d/glob.conf"
  if command -v systemd-tmpfiles >/dev/null; then
    check "control: a tmpfiles rule on the glob removes through a planted link" \
      sh -c 'systemd-tmpfiles --root="$1" --boot --remove; test ! -e "$1/home/victim/Caches"' - "$tmp/tmpfiles"
  fi
  plant "$tmp/planted"
  check "at boot, as root: a planted link leads nowhere, a folder of the wrong owner stays" \
    sh -c '"$1" "$2"; test -f "$2/home/victim/Caches/file" &&
      test -f "$2/var/tmp/ambrel-1001/Cleanup At Startup/Caches/file"' - "$cleanup_tool" "$tmp/planted"
  check "at boot, as root: each user's holding folder is emptied as that user" \
    sh -c 'test ! -e "$1/var/tmp/ambrel-1000/Cleanup At Startup/Caches"' - "$tmp/planted"
else
  skip "the planted link and the wrong owner" "needs root to make other users' folders"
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
