#!/bin/bash
# SPDX-License-Identifier: MIT
# The checks inside the booted Debian 12 system (see run.sh), run by the
# system unit ambrel-check.service with /out bound to the host's run folder.
# Boot 1 installs the packages, logs a user in twice, starts a deferred
# cleanup and powers off while it runs, with 200,000 more files held (before
# that, two logins whose cleanups meet 60,000 and 200,000 entries); boot 2
# checks that the boot reached multi-user.target without waiting for them,
# that they went all the same, and builds a C program against the library;
# boot 3, with an empty holding folder, that it logs nothing, and purges.
# Boot 2 also runs the low-disk check in a login, the user's cache folder a
# small file system filled to 97 %.
# Each check appends one "PASS name", "FAIL name: why" or "SKIP name: why"
# line to /out/results; run.sh counts them.
set -u
export LC_ALL=C.UTF-8 SYSTEMD_PAGER=cat
out=/out
user=alice uid=1000 home=/home/alice
holding="/var/tmp/ambrel-$uid/Cleanup At Startup/Caches"
state=/var/lib/ambrel-check
outcome_id=4f0d7c2a9e6b4b1c8a53d1e27f9c6a10
log=$out/inside.log
exec >>"$log" 2>&1

result() { # STATUS NAME [DETAIL]
  local line="$1 $2${3:+: $3}"
  echo "$line" >>"$out/results"
  echo "== $line"
}
check() { # NAME DETAIL-ON-FAILURE COMMAND...
  local name=$1 detail=$2
  shift 2
  if "$@"; then result PASS "$name"; else result FAIL "$name" "$detail"; fi
}
finish() { # PHASE: the container ends; run.sh reads the rest from /out
  result DONE "$1"
  sync
  trap - EXIT
}
# Whatever stops the checks early, the container ends rather than wait for
# run.sh's time limit.
trap 'result FAIL "inside.sh stopped early" "see inside.log"; sync; systemctl exit 1' EXIT
unit=ambrel-boot-cleanup.service
cleanup_over() { [ "$(systemctl show -P ActiveState "$unit")" != active ]; }
# Milliseconds from userspace start to multi-user.target in this boot (the
# monotonic clock counts from the host's boot: only differences count).
target_reached() {
  local userspace reached
  userspace=$(systemctl show -P UserspaceTimestampMonotonic)
  reached=$(systemctl show -P ActiveEnterTimestampMonotonic multi-user.target)
  echo $(((reached - userspace) / 1000))
}
# Polls COMMAND every 0.1 s for at most SECONDS; its status at the end.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# A real login of the user (a logind session of class user), running CMD
# once the user manager has started default.target.
login() {
  timeout 120 machinectl -q shell -E SYSTEMD_PAGER=cat "$user@.host" /bin/sh -c \
    'systemctl --user is-system-running --wait >/dev/null; '"$1" </dev/null | tr -d '\r'
}
user_manager_stopped() { ! systemctl is-active -q "user@$uid.service"; }
journal_json() { journalctl -q -o json --no-pager "$@"; }
# True when the installed programs carry STRING: a check of a feature that
# is not built yet skips instead of failing.
built_with() {
  grep -rqaF -- "$1" /usr/bin/ambrel-firstlogin /usr/bin/qazu-cleanup \
    /System/Library/Halvek/AmbrelPlugins /usr/lib/x86_64-linux-gnu/libvfsupport.so.1 \
    /usr/lib/x86_64-linux-gnu/ambrel 2>/dev/null
}
fill() { # FOLDER COUNT: COUNT files of 4 KiB
  mkdir -p "$1"
  for ((n = 0; n < $2; n++)); do head -c 4096 /dev/urandom >"$1/$n.bin"; done
}

# A login whose cleanup meets COUNT entries directly in a listed folder, one
# legacy line each, far over journald's burst for user@UID.service: the
# run's outcome entry and the user manager's messages about the unit stay.
many_entries_login() {
  local count=$1 since show start end lines
  wait_for 30 user_manager_stopped
  rm -f "$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist"
  setpriv --reuid=$uid --regid=$uid --init-groups sh -c \
    'mkdir -p "$1" && cd "$1" && seq "$2" | xargs touch' - "$home/.thumbnails" "$count"
  since=$(date +%s)
  show='systemctl --user show -p ExecMainStartTimestampMonotonic -p ExecMainExitTimestampMonotonic ambrel-firstlogin.service'
  login "$show" >"$state/login-$count"
  wait_for 30 user_manager_stopped
  journalctl --sync
  start=$(sed -n 's/^ExecMainStartTimestampMonotonic=//p' "$state/login-$count")
  end=$(sed -n 's/^ExecMainExitTimestampMonotonic=//p' "$state/login-$count")
  [ "$start" -gt 0 ] 2>/dev/null && [ "$end" -gt "$start" ] &&
    echo "FIGURE login run over $count entries: $(((end - start) / 1000)) ms" >>"$out/results"
  lines=$(journalctl -q -o cat --since "@$since" _UID=$uid SYSLOG_FACILITY=14 | grep -c "^Cache cleanup: $home/.thumbnails/")
  echo "FIGURE login run over $count entries: $lines of its per-entry lines in the journal" >>"$out/results"
  journal_json --since "@$since" _UID=$uid MESSAGE_ID=$outcome_id >"$state/outcome-$count.json"
  journalctl -q -o cat --since "@$since" _UID=$uid USER_UNIT=ambrel-firstlogin.service _COMM=systemd \
    >"$state/manager-$count"
  check "login over $count entries: the outcome entry is in the journal" "$(head -c 200 "$state/outcome-$count.json")" \
    grep -q "\"QAZU_ITEMS_REMOVED\":\"$count\"" "$state/outcome-$count.json"
  check "login over $count entries: the user manager's job-done message is in the journal" \
    "$(tr '\n' '|' <"$state/manager-$count")" \
    grep -q "^Finished ambrel-firstlogin.service - First-login setup for this user" "$state/manager-$count"
  check "login over $count entries: the listed folder is emptied" "entries left" \
    test -z "$(ls -A "$home/.thumbnails")"
}

# A login that ends at once, in the middle of a big run: logind stops the
# user manager a second later (UserStopDelaySec=1), which sends the run
# SIGTERM, in its walk or in its wait for room in the journal. The unit
# must not end failed, and the next login finishes the work.
logout_mid_run() {
  local since stopped
  wait_for 30 user_manager_stopped
  rm -f "$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist"
  setpriv --reuid=$uid --regid=$uid --init-groups sh -c \
    'mkdir -p "$1" && cd "$1" && seq "$2" | xargs touch' - "$home/.thumbnails" 100000
  since=$(date +%s)
  timeout 60 machinectl -q shell "$user@.host" /bin/true </dev/null >/dev/null
  wait_for 60 user_manager_stopped
  journalctl --sync
  journalctl -q -o cat --since "@$since" _UID=$uid USER_UNIT=ambrel-firstlogin.service _COMM=systemd \
    >"$state/manager-logout"
  stopped=$(journalctl -q -o cat --since "@$since" _UID=$uid SYSLOG_FACILITY=14 | grep -c '^Cache cleanup: stopped by SIGTERM')
  echo "FIGURE logout mid-run: $stopped 'stopped by SIGTERM' line(s); the unit: $(tr '\n' '|' <"$state/manager-logout")" >>"$out/results"
  check "logout mid-run: the unit does not end failed" "$(tr '\n' '|' <"$state/manager-logout")" \
    sh -c '! grep -q "Failed with result" "$1"' - "$state/manager-logout"
  login true >/dev/null
  wait_for 60 user_manager_stopped
  check "logout mid-run: the next login finishes the work" "entries left" \
    test -z "$(ls -A "$home/.thumbnails")"
}

# The low-disk check as the timer starts it, in a login of the user: the
# cache folder a small file system of its own, filled to 97 %, with caches
# last touched hours ago; a stand-in notification service and dbus-monitor
# on the user's session bus. The caches must go, the desktop be told and the
# journal hold the run's entry with its trigger.
lowdisk_check() {
  local cache=$home/.cache seen=/tmp/ambrel-lowdisk since total avail size filler before after
  if ! built_with "if-low"; then
    result SKIP "low-disk check in a login" "qazu-cleanup has no --if-low yet"
    return
  fi
  wait_for 30 user_manager_stopped
  if ! mount -t tmpfs -o size=16M,uid=$uid,gid=$uid,mode=0700 ambrel-lowdisk "$cache"; then
    result FAIL "low-disk check: a small file system for the cache folder" "mount failed"
    return
  fi
  setpriv --reuid=$uid --regid=$uid --init-groups sh -c '
    mkdir -p "$1/thumbnails/large" "$1/mozilla/firefox/abc.default/cache2/entries" "$1/sessions"
    for n in 1 2 3 4; do head -c 1M /dev/urandom >"$1/thumbnails/large/$n.png"; done
    for n in 1 2; do head -c 1M /dev/urandom >"$1/mozilla/firefox/abc.default/cache2/entries/$n"; done
    find "$1/thumbnails" "$1/mozilla" -exec touch -h -d "3 hours ago" {} +' - "$cache"
  # What is not a cache fills the rest, to 97 %.
  read -r total avail size < <(stat -f -c '%b %a %S' "$cache")
  filler=$(((avail - total * 3 / 100) * size))
  setpriv --reuid=$uid --regid=$uid --init-groups sh -c 'head -c "$2" /dev/zero >"$1"' - \
    "$cache/sessions/filler" "$filler"
  read -r total avail size < <(stat -f -c '%b %a %S' "$cache")
  before=$((avail * size))
  echo "FIGURE low-disk check: the cache folder's file system $((total * size / 1024)) KiB, $(((total - avail) * 100 / total)) % used before the run" >>"$out/results"
  check "low-disk check: the cache folder's file system is 96 % full or more" "$(df "$cache" | tail -n 1)" \
    test "$(((total - avail) * 100 / total))" -ge 96

  # As the user, in the login: the service and the monitor first, then the
  # unit that the timer starts.
  rm -rf "$seen" && install -d -o "$user" -g "$user" "$seen"
  cat >"$seen/as-user.sh" <<'SCRIPT'
seen=$1
/out/fake_notifications answer >"$seen/service.log" 2>&1 &
service=$!
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$seen/monitor.log" 2>&1 &
monitor=$!
for i in $(seq 50); do
  grep -q ready "$seen/service.log" && grep -q NameLost "$seen/monitor.log" && break
  sleep 0.1
done
systemctl --user show -p ActiveState -p UnitFileState ambrel-lowdisk.timer
systemctl --user start ambrel-lowdisk.service
systemctl --user show -p Result -p ExecMainStatus ambrel-lowdisk.service
sleep 0.5
kill "$service" "$monitor"
SCRIPT
  since=$(date +%s)
  login "sh $seen/as-user.sh $seen" >"$state/lowdisk-login"
  cat "$state/lowdisk-login" "$seen/service.log" "$seen/monitor.log"
  read -r total avail size < <(stat -f -c '%b %a %S' "$cache")
  after=$((avail * size))
  echo "FIGURE low-disk check: $((before / 1024)) KiB available before the run, $((after / 1024)) KiB after" >>"$out/results"
  check "low-disk check: the timer is enabled and waiting in the login" "$(tr '\n' ' ' <"$state/lowdisk-login")" \
    sh -c 'grep -qx ActiveState=active "$1" && grep -qx UnitFileState=enabled "$1"' - "$state/lowdisk-login"
  check "low-disk check: the service ran and succeeded" "$(tr '\n' ' ' <"$state/lowdisk-login")" \
    sh -c 'grep -qx Result=success "$1" && grep -qx ExecMainStatus=0 "$1"' - "$state/lowdisk-login"
  check "low-disk check: the caches are freed" "$(find "$cache/thumbnails" "$cache/mozilla" -type f | head -n 3)" \
    test -z "$(find "$cache/thumbnails" "$cache/mozilla" -type f)"
  check "low-disk check: what is not a cache stays" "the filler is gone" test -s "$cache/sessions/filler"
  check "low-disk check: the notification on the user's bus (dbus-monitor)" "$(head -c 300 "$seen/monitor.log")" \
    grep -qE '^ +string "Freed [0-9.]+ MiB of caches"$' "$seen/monitor.log"
  check "low-disk check: the notification service got one Notify call of the fixed shape" "$(cat "$seen/service.log")" \
    sh -c 'test "$(grep -c "^Notify " "$1")" -eq 1 &&
      grep -qE "^Notify app=.* replaces=0 icon=.* summary=Freed [0-9.]+ MiB of caches body=.* actions=0 hints=0 expire=-1$" "$1"' \
    - "$seen/service.log"
  journalctl --sync
  journal_json --since "@$since" _UID=$uid MESSAGE_ID=$outcome_id QAZU_TRIGGER=low-disk >"$state/lowdisk.json"
  cat "$state/lowdisk.json"
  local field_before field_after
  field_before=$(sed -n 's/.*"QAZU_FREE_BEFORE":"\([0-9]*\)".*/\1/p' "$state/lowdisk.json")
  field_after=$(sed -n 's/.*"QAZU_FREE_AFTER":"\([0-9]*\)".*/\1/p' "$state/lowdisk.json")
  check "low-disk check: one journal entry with QAZU_TRIGGER=low-disk, more free after than before" \
    "$(head -c 300 "$state/lowdisk.json")" \
    sh -c 'test "$(wc -l <"$1")" -eq 1 && test "$3" -gt "$2"' - "$state/lowdisk.json" "$field_before" "$field_after"
  wait_for 30 user_manager_stopped
  umount "$cache"
}

boot1() {
  echo "== boot 1: $(date -u +%T)"
  mkdir -p "$state"
  check "install the packages with apt-get" "apt-get failed, see inside.log" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=60 "$out"/debs/*.deb
  dpkg-query -L ambrel-firstlogin libvfsupport1 libvfsupport-dev >"$state/files"
  check "the login unit is enabled for every user" "no default.target.wants link" \
    test -L /etc/systemd/user/default.target.wants/ambrel-firstlogin.service
  check "the low-disk timer is enabled for every user" "no timers.target.wants link" \
    test -L /etc/systemd/user/timers.target.wants/ambrel-lowdisk.timer
  check "the boot cleanup is enabled" "not enabled" \
    systemctl -q is-enabled ambrel-boot-cleanup.service
  check "the boot cleanup has a time limit" "RuntimeMaxUSec=$(systemctl show -P RuntimeMaxUSec ambrel-boot-cleanup.service)" \
    test "$(systemctl show -P RuntimeMaxUSec ambrel-boot-cleanup.service)" != infinity

  useradd -m -u "$uid" -s /bin/bash "$user"
  # What the list names, and what it must keep.
  fill "$home/.cache/thumbnails/normal" 20
  fill "$home/.cache/mozilla/firefox/abc.default/cache2/entries" 10
  fill "$home/.thumbnails/large" 3
  fill "$home/.cache/ibus" 1
  fill "$home/.cache/sessions" 1
  fill "$home/Documents" 2
  chown -R "$user:" "$home"
  # A neighbour under /var/tmp shaped like a holding folder: the boot keeps it.
  fill "/var/tmp/neighbour/Cleanup At Startup/Caches" 1

  # An observer on the user's session bus, in place before the login's run.
  mkdir -p /etc/systemd/user/default.target.wants
  cat >/etc/systemd/user/ambrel-check-watch.service <<'EOF'
[Unit]
Before=ambrel-firstlogin.service
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'dbus-monitor --session "type=signal,interface=com.ostrel.Notification" >/tmp/bus-watch.log 2>&1 & for i in $(seq 50); do grep -q NameLost /tmp/bus-watch.log && exit 0; sleep 0.1; done'
EOF
  ln -s ../ambrel-check-watch.service /etc/systemd/user/default.target.wants/

  local show='systemctl --user show -p Result -p ExecMainStatus -p ExecMainStartTimestampMonotonic -p ExecMainExitTimestampMonotonic ambrel-firstlogin.service'
  login "$show" >"$state/login1"
  cat "$state/login1"
  check "first login: the unit ran and succeeded" "$(tr '\n' ' ' <"$state/login1")" \
    grep -qx 'Result=success' "$state/login1"
  check "first login: the caches are freed" "cache entries left" \
    test -z "$(find "$home/.cache/thumbnails" "$home/.cache/mozilla/firefox" "$home/.thumbnails" -mindepth 1)"
  check "first login: what is not a cache stays" "a kept file is gone" \
    test -s "$home/.cache/ibus/0.bin" -a -s "$home/.cache/sessions/0.bin" -a -s "$home/Documents/1.bin"

  journal_json _UID=$uid SYSLOG_FACILITY=14 PRIORITY=6 >"$state/syslog.json"
  check "journal: the cleanup's syslog lines at facility 14, level 6" "none found" \
    grep -qF "\"MESSAGE\":\"Cache cleanup: $home/.cache/thumbnails/normal\"" "$state/syslog.json"
  if built_with "$outcome_id"; then
    journal_json _UID=$uid MESSAGE_ID=$outcome_id | head -n 1 >"$state/outcome.json"
    cat "$state/outcome.json"
    check "journal: the run's outcome entry counts the removed items" "no entry, or QAZU_ITEMS_REMOVED missing or 0" \
      grep -q '"QAZU_ITEMS_REMOVED":"[1-9][0-9]*"' "$state/outcome.json"
    check "journal: the run's outcome entry counts the freed space" "no entry, or QAZU_BYTES_FREED missing or 0" \
      grep -q '"QAZU_BYTES_FREED":"[1-9][0-9]*"' "$state/outcome.json"
    # The catalog came with the package; systemd's trigger built the database.
    journalctl -x -q --no-pager _UID=$uid MESSAGE_ID=$outcome_id >"$state/outcome.x"
    check "journalctl -x: the catalog's text beside the outcome entry, its fields filled in" \
      "$(head -c 300 "$state/outcome.x" | tr '\n' ' ')" \
      sh -c 'grep -qE "Subject: Cache cleanup: [1-9][0-9]* items removed, 0 could not be" "$1" &&
        grep -q "What to do" "$1"' - "$state/outcome.x"
  else
    result SKIP "journal: the run's outcome entry" "the programs do not log MESSAGE_ID=$outcome_id yet"
  fi
  check "session bus: the cleanup-complete notification" "not seen by the observer" \
    grep -qF 'string "com.ostrel.zinnet.qazu.cachecleanupcomplete"' /tmp/bus-watch.log

  # Once logind has stopped the user manager, the next login runs the unit again.
  wait_for 30 user_manager_stopped
  local defaults='ambrel-defaults read com.ostrel.Ambrel LastCacheCleanupProductVersion'
  login "$show; echo defaults=\$($defaults 2>&1)" >"$state/login2"
  cat "$state/login2"
  check "second login: skipped at the version check" "no skip line in the journal" \
    test "$(journalctl -q _UID=$uid -o cat --no-pager | grep -c '^Cache cleanup skipped due to version check: (')" -ge 1
  local start end
  start=$(sed -n 's/^ExecMainStartTimestampMonotonic=//p' "$state/login2")
  end=$(sed -n 's/^ExecMainExitTimestampMonotonic=//p' "$state/login2")
  [ "$start" -gt 0 ] 2>/dev/null && [ "$end" -gt "$start" ] && echo "FIGURE skipped login run: $(((end - start) / 1000)) ms" >>"$out/results"
  . /etc/os-release
  if [ -x /usr/bin/ambrel-defaults ]; then
    # It prints the value as an XML property list.
    check "ambrel-defaults shows the recorded OS version" "$(grep defaults= "$state/login2")" \
      grep -qF "<string>$VERSION_ID</string>" "$state/login2"
  else
    result SKIP "ambrel-defaults shows the recorded OS version" "ambrel-defaults is not in the package yet"
  fi

  many_entries_login 60000
  many_entries_login 200000
  logout_mid_run

  # 200,000 more files held at power-off (a byte each, 1,000 to a folder),
  # made by the user beside the holding folder and moved into it just
  # before the power-off, so that the pass under way cannot get to them.
  local bulk=/var/tmp/ambrel-$uid/bulk
  SECONDS=0
  setpriv --reuid=$uid --regid=$uid --init-groups bash -c '
    for ((d = 0; d < 200; d++)); do
      mkdir -p "$1/$d" || exit 1
      for ((n = 0; n < 1000; n++)); do printf x >"$1/$d/$n"; done
    done' - "$bulk"
  echo "made 200,000 files in $SECONDS s"

  # A deferred run, cut short by a power-off: 3,000 items take at least 6 s
  # at the background pass's pace.
  rm -f "$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist"
  fill "$home/.cache/thumbnails/large" 3000
  chown -R "$user:" "$home/.cache"
  systemd-run -q --unit=ambrel-check-deferred --uid=$uid --gid=$uid -E HOME=$home \
    -p WorkingDirectory=$home /usr/bin/qazu-cleanup --deferred
  holding_filled() { [ -n "$(ls -A "$holding" 2>/dev/null)" ] && [ ! -e "$home/.cache/thumbnails/large" ]; }
  check "deferred run: the caches are moved into the holding folder" "holding folder empty" \
    wait_for 30 holding_filled
  check "deferred run: still under way at power-off" "it ended before the power-off" \
    systemctl -q is-active ambrel-check-deferred.service
  mv "$bulk" "$holding/bulk"
  find "$holding" -type f | wc -l >"$state/held"
  echo "held before power-off: $(cat "$state/held") files"
  touch "$state/boot1"
  finish boot1
  systemctl poweroff
}

boot2() {
  echo "== boot 2: $(date -u +%T)"
  local held reached userspace
  held=$(cat "$state/held")
  systemctl status --no-pager "$unit"
  reached=$(target_reached)
  userspace=$(systemctl show -P UserspaceTimestampMonotonic)
  echo "FIGURE multi-user.target reached $reached ms after userspace start, $held files held" >>"$out/results"
  check "boot: multi-user.target within 1 s of userspace start, $held files held" "after $reached ms" \
    test "$reached" -lt 1000 -a "$held" -ge 200000
  local pid nice
  pid=$(systemctl show -P MainPID "$unit")
  # The nice value: the 19th field of /proc/PID/stat, the 17th after the name.
  nice=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f17)
  check "boot: the emptying runs in the background, at nice 19 and best-effort I/O priority 7" \
    "main PID $pid: nice $nice, $(ionice -p "$pid" 2>&1)" \
    sh -c 'test "$1" -gt 0 && test "$2" = 19 && test "$(ionice -p "$1")" = "best-effort: prio 7"' - "$pid" "$nice"
  wait_for 150 cleanup_over
  local start end
  start=$(systemctl show -P ExecMainStartTimestampMonotonic "$unit")
  end=$(systemctl show -P ExecMainExitTimestampMonotonic "$unit")
  [ "$end" -gt "$start" ] && echo "FIGURE $held held files emptied in $(((end - start) / 1000)) ms, $(((end - userspace) / 1000)) ms after userspace start" >>"$out/results"
  check "boot: the held files are gone within two minutes of userspace start" \
    "$(systemctl show -P ActiveState "$unit"), ended $(((end - userspace) / 1000)) ms after userspace start" \
    test "$end" -gt "$start" -a "$((end - userspace))" -lt 120000000
  check "boot: the holding folder left by the power-off is emptied" "$holding still exists, or was not there at boot" \
    sh -c 'test ! -e "$1" && journalctl -b -q -o cat -u "$2" | grep -qxF "Emptied $1"' - "$holding" "$unit"
  # Again, with nothing held: no second line.
  systemctl start "$unit" && wait_for 30 cleanup_over
  journalctl --sync
  check "boot cleanup run again: an absent holding folder logs no line" "$(journalctl -b -q -o cat -u "$unit" | tr '\n' ' ')" \
    test "$(journalctl -b -q -o cat -u "$unit" | grep -c '^Emptied ')" -eq 1
  check "boot: the startup cleanup and per-user folders stay" "gone" \
    test -d "/var/tmp/ambrel-$uid/Cleanup At Startup" -a -d "/var/tmp/ambrel-$uid/0"
  check "boot: nothing else under /var/tmp is touched" "the neighbour was removed" \
    test -s "/var/tmp/neighbour/Cleanup At Startup/Caches/0.bin"

  # A run with no session bus to wait on or post to still ends, in bounded time.
  rm -f "$home/.config/ambrel/preferences/com.ostrel.Ambrel.plist"
  fill "$home/.cache/thumbnails/normal" 5
  chown -R "$user:" "$home/.cache"
  check "a run without a session bus completes" "it failed or hung, see inside.log" \
    timeout 150 systemd-run -q --wait --pipe --uid=$uid --gid=$uid -E HOME=$home \
    -p WorkingDirectory=$home /usr/bin/ambrel-firstlogin
  check "  ... and frees the caches" "cache entries left" \
    test -z "$(find "$home/.cache/thumbnails" -mindepth 1)"

  lowdisk_check

  check "a C program built with pkg-config --cflags --libs vfsupport calls the library" \
    "build or run failed" sh -c 'cc -Wall -Werror -o "$2" "$1" $(pkg-config --cflags --libs vfsupport) && test "$("$2")" = ok' - "$out/vfsupport_check.c" "$state/client"
  # The run without a session bus left its holding folder, empty, for the
  # next boot.
  check "the holding folder is there, empty, at power-off" "$(ls -A "$holding" 2>&1 | head -n 3)" \
    sh -c 'test -d "$1" && test -z "$(ls -A "$1")"' - "$holding"
  touch "$state/boot2"
  finish boot2
  systemctl poweroff
}

boot3() {
  echo "== boot 3: $(date -u +%T)"
  local reached
  reached=$(target_reached)
  # A figure only: with nothing held there is nothing to hold the boot up,
  # and boot 2 checks the bound where it matters.
  echo "FIGURE multi-user.target reached $reached ms after userspace start, nothing held" >>"$out/results"
  wait_for 30 cleanup_over
  journalctl --sync
  check "boot, the holding folder empty: no line, the folder stays, the unit succeeds" \
    "$(systemctl show -P Result "$unit"); $(journalctl -b -q -o cat -u "$unit" | tr '\n' ' ')" \
    sh -c 'test -d "$1" && test "$(systemctl show -P Result "$2")" = success &&
      ! journalctl -b -q -o cat -u "$2" | grep -q "^Emptied "' - "$holding" "$unit"

  DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=60 \
    ambrel-firstlogin libvfsupport-dev libvfsupport1
  local left
  left=$(while read -r path; do [ -e "$path" ] && [ ! -d "$path" ] && echo "$path"; done <"$state/files"
    ls -d /System /usr/include/ambrel /usr/libexec/ambrel /usr/lib/x86_64-linux-gnu/ambrel \
      /etc/systemd/user/default.target.wants/ambrel-firstlogin.service \
      /etc/systemd/user/timers.target.wants/ambrel-lowdisk.timer \
      /var/lib/systemd/deb-systemd-user-helper-enabled/ambrel-lowdisk.timer.dsh-also \
      /etc/systemd/system/multi-user.target.wants/ambrel-boot-cleanup.service \
      /var/lib/systemd/deb-systemd-helper-enabled/ambrel-boot-cleanup.service.dsh-also \
      /var/lib/systemd/deb-systemd-user-helper-enabled/ambrel-firstlogin.service.dsh-also \
      2>/dev/null
    dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' ambrel-firstlogin libvfsupport1 libvfsupport-dev 2>/dev/null |
      grep -v '^un ')
  check "apt-get purge leaves none of the packages' files" "left: $(echo $left)" test -z "$left"
  check "  ... and the catalog database drops their entries" "still listed" \
    sh -c '! journalctl --list-catalog | grep -q "^$1 "' - "$outcome_id"
  finish boot3
  systemctl exit 0
}

if [ -e "$state/boot2" ]; then boot3; elif [ -e "$state/boot1" ]; then boot2; else boot1; fi
