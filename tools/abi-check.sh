#!/usr/bin/env bash
# Checks the client library's binary interface against the stored list of
# what it exports (tests/abi/velkora-box-client.symbols: its SONAME, then the
# demangled names that nm -D --defined-only lists, sorted, as below).
#   tools/abi-check.sh LIBRARY           compare; status 1 on a difference
#   tools/abi-check.sh --update LIBRARY  write the list from LIBRARY
# A name gone from the list (a function removed, or its parameters changed)
# breaks programs built against the library under the same SONAME: the
# release that does so bumps the SONAME (docs/packaging.md, "The binary
# interface"). A new name is compatible, and goes into the list in the same
# change. The list holds the library's own definitions (nm's T, D, R, B):
# its weak names (type information, virtual tables without a key function,
# template instances) are emitted where a compiler needs them, and change
# with the optimisation level. The sanitizer runtime's hook (sanitizer builds
# only) is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
list=tests/abi/velkora-box-client.symbols
update=
if [[ ${1:-} == --update ]]; then update=1; shift; fi
if [[ $# -ne 1 || ! -f $1 ]]; then
  echo "usage: $0 [--update] LIBRARY (the built libvelkora-box-client.so.*)" >&2; exit 2
fi
lib=$1
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
current=$(mktemp)
trap 'rm -f "$current"' EXIT
{
  echo "# SONAME $soname"
  nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TDRBi]$/' | cut -d' ' -f3- \
    | grep -vx '__ubsan_default_options' | LC_ALL=C sort -u
} >"$current"
if [[ -n $update ]]; then
  cat "$current" >"$list"
  echo "$list: $(($(wc -l <"$list") - 1)) names of $soname"
  exit 0
fi
refresh="bash tools/abi-check.sh --update $lib"
stored_soname=$(sed -n '1s/^# SONAME //p' "$list")
if [[ $stored_soname != "$soname" ]]; then
  echo "$lib is $soname, and $list lists the names of $stored_soname: after a SONAME bump, refresh the list: $refresh" >&2
  exit 1
fi
removed=$(LC_ALL=C comm -23 <(tail -n +2 "$list") <(tail -n +2 "$current"))
added=$(LC_ALL=C comm -13 <(tail -n +2 "$list") <(tail -n +2 "$current"))
if [[ -n $removed ]]; then
  echo "$lib no longer exports $(wc -l <<<"$removed") of the names in $list: programs built against $soname that use them fail to start. Keep them, or bump the SONAME (docs/packaging.md, \"The binary interface\") and refresh the list ($refresh). Gone:" >&2
  sed 's/^/  - /' <<<"$removed" | head -n 40 >&2
  if [[ -n $added ]]; then echo "New:" >&2; sed 's/^/  + /' <<<"$added" | head -n 40 >&2; fi
  exit 1
fi
if [[ -n $added ]]; then
  echo "$lib exports $(wc -l <<<"$added") names that $list does not list (compatible; list them in the same change: $refresh):" >&2
  sed 's/^/  + /' <<<"$added" | head -n 40 >&2
  exit 1
fi
echo "$lib: the $(($(wc -l <"$list") - 1)) names of $soname in $list, no more"
