#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The journal catalog of the packages, checked without booting: journalctl
# builds its database from the catalog in a staged root (a malformed file
# fails there), every MESSAGE_ID that the programs send has exactly one
# entry and every entry belongs to one of them, each entry says what it is,
# where to turn and what to do, and every @FIELD@ it shows is a field that
# the programs write.
# Usage: tests/system/catalog_test.sh SOURCE_DIR
set -uo pipefail
src=$1
catalog=$src/packaging/ambrel-firstlogin.catalog
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/check_lib.sh"

if ! command -v journalctl >/dev/null; then
  echo "SKIP: the journal catalog: journalctl is not installed"
  exit 0
fi

# The program sources, not their tests: the ids are 32 hex digits in quotes.
sources() {
  find "$src/host" "$src/support" "$src/state" "$src/plugin" "$src/tools" \
    -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) ! -name '*_test.*' -print0
}
sources | xargs -0 grep -ohE '"[0-9a-f]{32}"' | tr -d '"' | sort -u >"$tmp/code-ids"

mkdir -p "$tmp/root/usr/lib/systemd/catalog"
cp "$catalog" "$tmp/root/usr/lib/systemd/catalog/"
built() { # the database is built and lists what the file holds, with no complaint
  journalctl --root="$tmp/root" --update-catalog 2>&1 | tee "$tmp/update" &&
    ! grep -q . "$tmp/update" &&
    journalctl --root="$tmp/root" --list-catalog >"$tmp/list"
}
check "journalctl --update-catalog builds the database from the catalog" built
cut -d' ' -f1 "$tmp/list" | sort >"$tmp/catalog-ids"

same_ids() {
  test -s "$tmp/code-ids" || { echo "no MESSAGE_ID found in the sources"; return 1; }
  diff -u --label "MESSAGE_IDs in the code" --label "entries in the catalog" "$tmp/code-ids" "$tmp/catalog-ids"
}
check "one catalog entry for each MESSAGE_ID in the code, and no other" same_ids
check "no MESSAGE_ID has two entries" \
  sh -c '! grep -E "^-- [0-9a-f]{32}" "$1" | sort | uniq -d | grep .' - "$catalog"

# Each entry as journalctl keeps it: the headers, a blank line, a body that
# says what to do.
complete() {
  local id bad=0 key
  while read -r id; do
    journalctl --root="$tmp/root" --dump-catalog "$id" >"$tmp/entry" || { bad=1; continue; }
    for key in Subject Defined-By Support; do
      grep -q "^$key: ." "$tmp/entry" || { echo "$id: no $key"; bad=1; }
    done
    grep -q '^What to do' "$tmp/entry" || { echo "$id: no \"What to do\""; bad=1; }
    [ "$(sed '1,/^$/d' "$tmp/entry" | grep -c .)" -ge 5 ] || { echo "$id: hardly any text"; bad=1; }
  done <"$tmp/catalog-ids"
  return "$bad"
}
check "every entry has a subject, its origin, where to turn and what to do" complete

fields_sent() {
  local field bad=0
  for field in $(grep -oE '@[A-Z0-9_]+@' "$catalog" | tr -d @ | sort -u); do
    sources | xargs -0 grep -qF "\"$field\"" || { echo "@$field@: no program sends it"; bad=1; }
  done
  return "$bad"
}
check "every @FIELD@ in the catalog is a field the programs send" fields_sent

finish_checks
