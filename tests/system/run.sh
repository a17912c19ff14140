#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The end-to-end test in a booted Debian 12 system: builds the Debian
# packages, checks them with lintian, makes (once, then from the cache) a
# minimal bookworm tree, and boots it three times with systemd-nspawn on an
# overlay that keeps the tree itself unchanged. tests/system/inside.sh does the
# checks inside; each prints one PASS/FAIL/SKIP line here, then a summary.
#
# Usage (as root): tests/system/run.sh
#   VF_SYSTEM_CACHE  where the bookworm tree is kept (default: build/system)
#   VF_SYSTEM_KEEP=1 keep the run folder (packages, logs, the overlay)
#   VF_JOBS          build jobs (default: nproc)
#   VF_SYSTEM_REQUIRED=1  a test that cannot run fails instead of skipping
#                    (.ci/run sets it: CI must not pass without it)
# Exit status: 0 when every check passed or the test was skipped, 1 otherwise.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VF_SYSTEM_CACHE:-$repo/build/system}
jobs=${VF_JOBS:-$(nproc)}
boot_limit=300
passed=0 failed=0 skipped=0

skip_all() {
  if [ "${VF_SYSTEM_REQUIRED:-0}" = 1 ]; then
    echo "FAIL: system test: cannot run: $* (VF_SYSTEM_REQUIRED=1)"
    exit 1
  fi
  echo "SKIP: system test: $*"
  exit 0
}
pass() {
  echo "PASS: $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL: $1${2:+ ($2)}"
  failed=$((failed + 1))
}
summary() {
  echo "$passed passed, $failed failed, $skipped skipped (system test, ${SECONDS} s)"
  [ "$failed" -eq 0 ]
}
step() { echo "-- $* (${SECONDS} s)"; }

[ "$(id -u)" -eq 0 ] || skip_all "needs root: it boots a container"
if ! "$repo/scripts/deps.sh" system; then
  fail "install what the test needs (scripts/deps.sh system)"
  summary
  exit 1
fi
for tool in mmdebstrap systemd-nspawn dpkg-buildpackage lintian unshare timeout; do
  command -v "$tool" >/dev/null || skip_all "$tool is missing (scripts/deps.sh system installs it)"
done
unshare -m true 2>/dev/null || skip_all "cannot make a mount namespace here"
# nspawn needs a cgroup of its own: under a systemd host a delegated scope,
# elsewhere a folder made by hand in each hierarchy that systemd uses.
cgroups=()
scope=()
if [ -d /run/systemd/system ]; then
  scope=(systemd-run --quiet --scope -p Delegate=yes --)
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroups=(/sys/fs/cgroup/ambrel-system-$$)
elif [ -d /sys/fs/cgroup/systemd ] && [ -d /sys/fs/cgroup/unified ]; then
  cgroups=(/sys/fs/cgroup/systemd/ambrel-system-$$ /sys/fs/cgroup/unified/ambrel-system-$$)
else
  skip_all "no cgroup hierarchy that systemd-nspawn can use"
fi

# The trap may run inside a command whose output goes to a log: it speaks on
# the script's own output, kept as fd 3.
exec 3>&1
child_pid=
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/vf-system.XXXXXX")
cleanup() {
  local cg pid
  if [ -n "$child_pid" ]; then
    kill -TERM "$child_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$child_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  # A container that outlived its nspawn (killed by the time limit).
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] || continue
    for pid in $(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
  done
  for cg in "${cgroups[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -d "$cg" ] || break
      find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
      [ -d "$cg" ] && sleep 0.2
    done
    [ -d "$cg" ] && echo "system test: could not remove the cgroup $cg" >&3
  done
  if [ "${VF_SYSTEM_KEEP:-0}" = 1 ]; then
    echo "system test: run folder kept: $scratch" >&3
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap 'fail "system test interrupted" >&3; summary >&3; exit 130' INT TERM

# bounded SECONDS CMD...: CMD under timeout, in the background, so that a
# signal to this script runs its trap at once; timeout keeps a process group
# of its own and passes the signal on to it.
bounded() {
  local limit=$1
  shift
  timeout -k 10 "$limit" "$@" &
  child_pid=$!
  wait "$child_pid"
  local status=$?
  child_pid=
  return "$status"
}

# The packages, built from a copy of the working tree (its changes included)
# so that nothing lands in the repository or its parent.
step "building the packages"
mkdir -p "$scratch/src"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z -co --exclude-standard --deduplicate |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp -a --parents -t "$scratch/src")
else
  tar -C "$repo" --exclude=./build --exclude=./demo -cf - . | tar -C "$scratch/src" -xf -
fi
if bounded 1800 env -C "$scratch/src" DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
  dpkg-buildpackage -us -uc -b >"$scratch/build.log" 2>&1 </dev/null; then
  pass "build the packages (dpkg-buildpackage -us -uc -b)"
else
  fail "build the packages" "see below"
  tail -n 30 "$scratch/build.log"
  summary
  exit 1
fi
if bounded 600 lintian --fail-on error,warning "$scratch"/*.changes >"$scratch/lintian.log" 2>&1; then
  pass "lintian: no errors, no warnings left unexplained"
else
  fail "lintian" "$(grep -c '^[EW]:' "$scratch/lintian.log") tags"
  grep '^[EW]:' "$scratch/lintian.log"
fi

# No binary searches anywhere but the package's private library folder.
runpaths() {
  local deb elf
  for deb in "$scratch"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    rm -rf "$scratch/x" && dpkg-deb -x "$deb" "$scratch/x"
    find "$scratch/x" -type f -print0 | while IFS= read -r -d '' elf; do
      head -c 4 "$elf" | grep -q $'^\x7fELF' || continue
      readelf -d "$elf" | sed -n "s|^.*(R[UN]*PATH).*\[\(.*\)\]$|${elf#"$scratch/x"}: \1|p"
    done
  done | grep -v ': /usr/lib/[^/]*/ambrel$'
  rm -rf "$scratch/x"
}
left=$(runpaths)
if [ -z "$left" ]; then
  pass "no RUNPATH but the private library folder in the packaged binaries"
else
  fail "RUNPATH in the packaged binaries" "$(echo $left)"
fi

# The bookworm tree, from this machine's own package sources; cached by what
# went into it.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || skip_all "this machine has no apt sources to build a tree from"
include=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,systemd-container,libxml2,gcc,libc6-dev,pkgconf
key=$( (echo "$include"; cat "${sources[@]}"; mmdebstrap --version) | sha256sum | cut -c1-16)
tree=$cache/bookworm-$key
if [ -d "$tree" ]; then
  step "bookworm tree from the cache"
else
  step "making the bookworm tree"
  mkdir -p "$cache"
  rm -rf "$tree.new"
  if bounded 900 mmdebstrap --variant=minbase --include="$include" --skip=cleanup/apt/lists \
    bookworm "$tree.new" "${sources[@]}" >"$scratch/mmdebstrap.log" 2>&1; then
    mv "$tree.new" "$tree"
    # Trees made from other inputs are not used again.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' ! -name "bookworm-$key" -exec rm -rf {} +
  else
    fail "make the bookworm tree" "see below"
    tail -n 30 "$scratch/mmdebstrap.log"
    rm -rf "$tree.new"
    summary
    exit 1
  fi
fi

# What the container gets: the packages and the checks under /out, the
# check unit, and a logind that lets a user manager go one second after
# logout, so that the second login starts the user's units afresh.
mkdir -p "$scratch"/{out/debs,upper,work,root}
cp "$scratch"/*.deb "$scratch/out/debs/"
rm -f "$scratch"/out/debs/*-dbgsym_*.deb
cp "$repo/tests/system/inside.sh" "$repo/tests/system/vfsupport_check.c" "$scratch/out/"
# The stand-in notification service of the low-disk check, built against
# this machine's libsystemd (a build dependency), the tree's own release.
if ! cc -O2 -Wall -o "$scratch/out/fake_notifications" "$repo/tests/system/fake_notifications.c" \
  $(pkg-config --cflags --libs libsystemd) >"$scratch/fake.log" 2>&1; then
  fail "build the stand-in notification service" "$(head -c 300 "$scratch/fake.log")"
fi
: >"$scratch/out/results"
etc=$scratch/upper/etc/systemd
mkdir -p "$etc/system/multi-user.target.wants" "$etc/logind.conf.d"
cat >"$etc/system/ambrel-check.service" <<'EOF'
[Unit]
Description=ambrel system checks
After=multi-user.target ambrel-boot-cleanup.service
[Service]
Type=simple
ExecStart=/bin/bash /out/inside.sh
EOF
ln -s ../ambrel-check.service "$etc/system/multi-user.target.wants/"
printf '[Login]\nUserStopDelaySec=1\n' >"$etc/logind.conf.d/ambrel-check.conf"

# nspawn LOG ARGS...: systemd-nspawn on the overlay of the tree, in a mount
# namespace of its own (a tmpfs on /run/systemd keeps its state off the
# host's) and the cgroup made above, for at most boot_limit seconds.
nspawn() {
  local log=$1
  shift
  "${scope[@]}" unshare -m --propagation private -- bash -c '
    set -e
    scratch=$1 tree=$2 limit=$3 ncg=$4
    shift 4
    mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd
    mount -t overlay overlay \
      -o "lowerdir=$tree,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
    for cg in "${@:1:ncg}"; do mkdir -p "$cg" && echo $$ >"$cg/cgroup.procs"; done
    shift "$ncg"
    exec timeout -k 10 "$limit" systemd-nspawn -q -D "$scratch/root" \
      --register=no --keep-unit --bind="$scratch/out:/out" --console=pipe "$@"
  ' - "$scratch" "$tree" "$boot_limit" "${#cgroups[@]}" "${cgroups[@]}" "$@" >"$log" 2>&1 </dev/null &
  # The process is timeout in the end (exec): as in bounded.
  child_pid=$!
  wait "$child_pid"
  local status=$?
  child_pid=
  return "$status"
}

if ! nspawn "$scratch/preflight.log" /bin/true; then
  skip_all "systemd-nspawn cannot run a container here: $(tail -n 1 "$scratch/preflight.log")"
fi
for n in 1 2 3; do
  step "boot $n"
  nspawn "$scratch/console$n.log" -b
  status=$?
  if grep -qx "DONE boot$n" "$scratch/out/results"; then
    pass "boot $n ran its checks (nspawn exit status $status)"
  else
    fail "boot $n ran its checks" "nspawn exit status $status, within ${boot_limit} s"
    echo "--- console $n (last lines)"
    tail -n 25 "$scratch/console$n.log"
    echo "--- inside.log (last lines)"
    tail -n 25 "$scratch/out/inside.log" 2>/dev/null
    break
  fi
done

while read -r status rest; do
  case $status in
    PASS) pass "$rest" ;;
    FAIL) fail "$rest" ;;
    SKIP) echo "SKIP: $rest"; skipped=$((skipped + 1)) ;;
    FIGURE) echo "FIGURE: $rest" ;;
  esac
done <"$scratch/out/results"
if [ "$failed" -gt 0 ] && [ -s "$scratch/out/inside.log" ]; then
  echo "--- inside.log (last lines)"
  tail -n 40 "$scratch/out/inside.log"
fi
summary
