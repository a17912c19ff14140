#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the built libraries' boundaries, as the dynamic loader sees them:
#  - libvfsupport.so.1 exports every C function that support/vfsupport.h
#    declares, and nothing outside the VF names (no vfhost::, no template
#    instance of the standard library);
#  - the private libvfhost.so exports the host layer and nothing else;
#  - no other binary (the module, the programs) holds its own copy of host,
#    support or state code, which would give it a second system root, log
#    manager or state record;
#  - the platform libraries of the host layer (libsystemd, libxml2) are
#    needed by libvfhost.so and by nothing above it.
# It fails with vfhost::* back in support/vfsupport.map, and with the host
# objects linked into the module.
# Usage: library_exports.sh HEADER LIBVFSUPPORT LIBVFHOST BINARY...
set -euo pipefail
header=$1 support=$2 host=$3
shift 3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

exports() { nm -D --defined-only "$1" | awk '$2 != "A" { print $3 }' | sed 's/@.*//'; }

public=$(exports "$support")
for name in $(sed -n 's/^VF_C_EXPORT .*[ *]\(VF[A-Za-z]*\)(.*/\1/p' "$header"); do
  grep -qx "$name" <<<"$public" || fail "libvfsupport.so.1 does not export $name"
done
[ "$(grep -c . <<<"$public")" -gt 0 ] || fail "libvfsupport.so.1 exports nothing"
while IFS= read -r name; do
  case "$name" in
    VF* | "typeinfo for VF"* | "typeinfo name for VF"* | "vtable for VF"*) ;;
    *) fail "libvfsupport.so.1 exports $name" ;;
  esac
done < <(exports "$support" | c++filt)

while IFS= read -r name; do
  case "$name" in
    vfhost::* | "typeinfo for vfhost::"* | "typeinfo name for vfhost::"* | "vtable for vfhost::"*) ;;
    *) fail "libvfhost.so exports $name" ;;
  esac
done < <(exports "$host" | c++filt)

# A binary that defines code or data which a library exports holds its own
# copy of that library's layer. Inline functions and template instances are
# either not exported or weak, and hold no state of their own: they never
# count.
library=$( { exports "$support"; exports "$host"; } | c++filt | sort -u)
for binary in "$@"; do
  copies=$(nm -C --defined-only "$binary" | awk '$2 ~ /^[TtDdBbRr]$/' | cut -d' ' -f3- |
    sort -u | comm -12 - <(echo "$library"))
  [ -z "$copies" ] || fail "$(basename "$binary") holds its own copy of library code:
$(head -5 <<<"$copies")"
done

needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -c "^$2" || true; }
for platform in libsystemd.so libxml2.so; do
  [ "$(needs "$host" $platform)" -gt 0 ] || fail "libvfhost.so does not need $platform"
  for binary in "$support" "$@"; do
    [ "$(needs "$binary" $platform)" -eq 0 ] || fail "$(basename "$binary") needs $platform itself"
  done
done

[ "$failed" -eq 0 ] && echo "library boundaries hold"
exit "$failed"
