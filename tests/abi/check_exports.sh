#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_exports.sh LIBRARY EXPORTS_DIR: every name listed in EXPORTS_DIR/*.txt (one per line,
# '#' starts a comment) is a defined dynamic symbol of LIBRARY; no defined dynamic symbol is a
# C++ (mangled) name; the library needs liblog, libssl and libcrypto.
set -eu
lib=$1
dir=$2
# Names carry their version node ("FS_Open@@TESSRA_0"); the lists name them without it.
versioned=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
defined=$(printf '%s\n' "$versioned" | sed 's/@.*//' | sort -u)
status=0

mangled=$(printf '%s\n' "$defined" | grep '^_Z' || true)
if [ -n "$mangled" ]; then
  echo "mangled symbols exported:"; printf '%s\n' "$mangled"; status=1
fi

expected=$(cat "$dir"/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
count=0
for name in $expected; do
  count=$((count + 1))
  if ! printf '%s\n' "$defined" | grep -qx "$name"; then
    echo "missing export: $name"; status=1
  fi
done

needed=$(readelf -d "$lib" | grep NEEDED)
for want in liblog libssl libcrypto; do
  if ! printf '%s\n' "$needed" | grep -q "\[$want\."; then
    echo "does not link $want"; status=1
  fi
done

unexpected=$(printf "%s\n" "$defined" | grep -vxE "_init|_fini|_edata|_end|__bss_start|__odr_asan\..*|TESSRA_[0-9]+" | grep -vxF "$(printf "%s\n" $expected)" || true)
if [ -n "$unexpected" ]; then
  echo "exported but not listed (add to tests/abi/exports or hide):"; printf '%s\n' "$unexpected"
  status=1
fi
# Every listed name is exported under the library's version node (the linker script made from
# these same lists).
unversioned=$(printf '%s\n' "$versioned" | grep -vE '@@?TESSRA_[0-9]+$' |
  grep -vxE "TESSRA_[0-9]+" || true)
if [ -n "$unversioned" ]; then
  echo "exported without the version node:"; printf '%s\n' "$unversioned"; status=1
fi
echo "checked $count designed exports"
exit $status
