#!/usr/bin/env bash
# Checks the client library's binary interface against what tests/abi/ keeps
# of the last release, in two ways:
#  - its names: tests/abi/velkora-box-client.symbols holds its SONAME, then
#    the demangled names that nm -D --defined-only lists, sorted, as below;
#  - its layouts: tests/abi/velkora-box-client.abi.gz is abidw's description
#    (libabigail) of the public classes, the generated messages and the
#    exported functions' types, read from the debug information of an
#    optimised build (tools/build.sh rel), less what
#    tests/abi/velkora-box-client.abignore leaves out (the internals, and the
#    standard library's, gRPC's, Protobuf's and Abseil's types); abidiff
#    compares the library's with it.
#   tools/abi-check.sh LIBRARY           compare; status 1 on a difference
#   tools/abi-check.sh --update          build build/rel's library, and write
#                                        the list and the description from it
#   tools/abi-check.sh --update LIBRARY  write both from LIBRARY (an optimised
#                                        build with -g; the list alone from a
#                                        sanitizer build)
# A name gone from the list (a function removed, or its parameters changed),
# or a public class's layout changed (a member, a base class or a virtual
# function added, removed or moved, a size changed), breaks programs built
# against the library under the same SONAME: the release that does so bumps
# the SONAME (docs/packaging.md, "The binary interface"). A new name is
# compatible, and goes into the list in the same change. The list holds the
# library's own definitions (nm's T, D, R, B): its weak names (type
# information, virtual tables without a key function, template instances)
# are emitted where a compiler needs them, and change with the optimisation
# level; for the same reason, abidiff is not asked about what the library
# has that the description does not (a sanitizer build, at -O0, has more
# weak instances), only about what is gone or changed. The sanitizer
# runtime's hook (sanitizer builds only) is left out. A stripped library (the
# Debian package's) has its layouts read from the folder of its separate
# debug information when one is given (its -dbgsym package's /usr/lib/debug),
# and its names checked only when none is.
set -euo pipefail
cd "$(dirname "$0")/.."
list=tests/abi/velkora-box-client.symbols
baseline=tests/abi/velkora-box-client.abi.gz
ignore=tests/abi/velkora-box-client.abignore
update=
if [[ ${1:-} == --update ]]; then update=1; shift; fi
if [[ -n $update && $# -eq 0 ]]; then
  bash tools/build.sh rel vlk_sdk_library
  set -- build/rel/sdk/libvelkora-box-client.so
fi
if [[ $# -lt 1 || $# -gt 2 || ! -f $1 || ( $# -eq 2 && ! -d ${2:-} ) ]]; then
  echo "usage: $0 [--update] LIBRARY [DEBUG_DIR] (the built libvelkora-box-client.so.*, and for a stripped one the folder of its separate debug information, as /usr/lib/debug), or $0 --update (from build/rel)" >&2; exit 2
fi
lib=$1
debug_dir=${2:-}
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
current=$tmp/symbols
{
  echo "# SONAME $soname"
  nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TDRBi]$/' | cut -d' ' -f3- \
    | grep -vx '__ubsan_default_options' | LC_ALL=C sort -u
} >"$current"

# What the library's debug information says of its public interface, in the
# form the baseline keeps: no paths of this machine's (source and build
# folders, the library's own), no build ids, type ids from the types' names
# rather than from the order they were read in, no parameter names, no
# NEEDED list (the linker's --as-needed decides it).
has_debug_info() {
  if [[ -n $debug_dir ]]; then
    local id
    id=$(readelf -n "$lib" | sed -n 's/.*Build ID: *//p')
    [[ -n $id && -f $debug_dir/.build-id/${id:0:2}/${id:2}.debug ]]
  else
    readelf -S "$lib" | grep -q ' \.debug_info '
  fi
}
sanitized() { nm -D --undefined-only "$lib" | grep -qE ' __(asan|tsan|ubsan)_'; }
describe() {
  local out=$1 libdir builddir
  libdir=$(cd "$(dirname "$lib")" && pwd -P)
  builddir=$(dirname "$libdir")
  abidw --no-show-locs --no-corpus-path --no-comp-dir-path --no-elf-needed \
    --no-parameter-names --type-id-style hash --suppressions "$ignore" \
    ${debug_dir:+--debug-info-dir "$debug_dir"} \
    --out-file "$tmp/described.xml" "$lib"
  sed -e "s|path='$builddir/|path='BUILD/|; s|path='$PWD/|path='|" "$tmp/described.xml" >"$out"
}

if [[ -n $update ]]; then
  cat "$current" >"$list"
  echo "$list: $(($(wc -l <"$list") - 1)) names of $soname"
  if ! has_debug_info; then
    echo "$baseline: not refreshed: $lib has no debug information (build it with -g: bash tools/build.sh rel vlk_sdk_library)" >&2; exit 1
  elif sanitized; then
    echo "$baseline: not refreshed: $lib is a sanitizer build, which has weak instances an optimised build does not; refresh it from build/rel: bash tools/abi-check.sh --update" >&2; exit 1
  fi
  describe "$tmp/baseline.xml"
  gzip -9n <"$tmp/baseline.xml" >"$baseline"
  echo "$baseline: $(grep -c '<elf-symbol ' "$tmp/baseline.xml") exported symbols, $(grep -c '<class-decl ' "$tmp/baseline.xml") classes of $soname"
  exit 0
fi

refresh="bash tools/abi-check.sh --update"
fail=
stored_soname=$(sed -n '1s/^# SONAME //p' "$list")
if [[ $stored_soname != "$soname" ]]; then
  echo "$lib is $soname, and $list lists the names of $stored_soname: after a SONAME bump, refresh the list and the layouts: $refresh" >&2
  exit 1
fi
removed=$(LC_ALL=C comm -23 <(tail -n +2 "$list") <(tail -n +2 "$current"))
added=$(LC_ALL=C comm -13 <(tail -n +2 "$list") <(tail -n +2 "$current"))
if [[ -n $removed ]]; then
  echo "$lib no longer exports $(wc -l <<<"$removed") of the names in $list: programs built against $soname that use them fail to start. Keep them, or bump the SONAME (docs/packaging.md, \"The binary interface\") and refresh the list ($refresh). Gone:" >&2
  sed 's/^/  - /' <<<"$removed" | head -n 40 >&2
  if [[ -n $added ]]; then echo "New:" >&2; sed 's/^/  + /' <<<"$added" | head -n 40 >&2; fi
  fail=1
elif [[ -n $added ]]; then
  echo "$lib exports $(wc -l <<<"$added") names that $list does not list (compatible; list them in the same change: $refresh):" >&2
  sed 's/^/  + /' <<<"$added" | head -n 40 >&2
  fail=1
else
  echo "$lib: the $(($(wc -l <"$list") - 1)) names of $soname in $list, no more"
fi

if ! has_debug_info && [[ -n $debug_dir ]]; then
  echo "$debug_dir has no debug information for $lib (by its build id): its layouts cannot be compared with $baseline" >&2
  fail=1
elif ! has_debug_info; then
  echo "$lib: no debug information, layouts not compared with $baseline (the test suite's abi_symbols compares them)"
elif ! command -v abidiff >/dev/null; then
  echo "abidiff not found: the layouts of $lib cannot be compared with $baseline; install Debian's abigail-tools (bash tools/setup.sh)" >&2
  fail=1
else
  describe "$tmp/current.xml"
  gzip -dc "$baseline" >"$tmp/baseline.xml"
  # Only what is gone or changed: a new function or variable is compatible
  # (the names list asks for it to be listed).
  status=0
  abidiff --no-added-syms --no-unreferenced-symbols \
    "$tmp/baseline.xml" "$tmp/current.xml" >"$tmp/report" 2>&1 || status=$?
  if ((status & 1 || status & 2)); then
    echo "abidiff could not compare $lib with $baseline (status $status):" >&2
    cat "$tmp/report" >&2
    fail=1
  elif ((status)); then
    echo "$lib changes the binary interface of $soname that $baseline describes: programs built against $soname would read or call the changed parts wrongly. Undo the change, or bump the SONAME (docs/packaging.md, \"The binary interface\") and refresh the list and the layouts ($refresh). abidiff says:" >&2
    head -n 150 "$tmp/report" | sed 's/^/  /' >&2
    lines=$(wc -l <"$tmp/report")
    if ((lines > 150)); then echo "  ... and $((lines - 150)) lines more (the other functions and variables the same change reaches)" >&2; fi
    fail=1
  else
    echo "$lib: the layouts of $soname in $baseline, unchanged"
  fi
fi
[[ -z $fail ]]
