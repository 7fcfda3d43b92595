#!/usr/bin/env bash
# Replays every corpus of every fuzz target (the kept regression inputs and the
# made seeds), then fuzzes each target for a while.
# Usage: run.sh [BUILD_DIR]   (default build/fuzz, made by tools/build.sh fuzz)
#   VLK_FUZZ_SECONDS  seconds of fuzzing per target (default 30; 0 replays only)
#   VLK_FUZZ_TARGETS  names of the targets to run (default: every *_fuzz)
# New inputs are kept in BUILD_DIR/fuzz-corpus/TARGET, so that a later run goes
# on from there; an input that breaks a property is written to
# BUILD_DIR/fuzz-artifacts/ and the run fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
seconds=${VLK_FUZZ_SECONDS:-30}
src=tests/fuzz

# Leak detection stays on; frame-pointer unwinding at each allocation (tests
# take full stacks, for suppressions by library) makes fuzzing ten times faster.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:fast_unwind_on_malloc=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"

bash "$src/seeds.sh" "$build/fuzz-seeds" "$build"
mkdir -p "$build/fuzz-artifacts"

targets=()
if [[ -n ${VLK_FUZZ_TARGETS:-} ]]; then
  for name in $VLK_FUZZ_TARGETS; do targets+=("$build/tests/fuzz/$name"); done
else
  for bin in "$build"/tests/fuzz/*_fuzz; do [[ -x $bin ]] && targets+=("$bin"); done
fi
((${#targets[@]})) || { echo "no fuzz targets in $build/tests/fuzz" >&2; exit 1; }

summary=()
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  corpora=()
  for dir in "$src/regressions/$name" "$build/fuzz-seeds/$name"; do
    [[ -d $dir ]] && corpora+=("$dir")
  done
  work=$build/fuzz-corpus/$name
  mkdir -p "$work"
  log=$build/fuzz-artifacts/$name.log
  flags=(-artifact_prefix="$build/fuzz-artifacts/$name-" -timeout=20 -rss_limit_mb=3072
         -print_final_stats=1)

  echo "== $name: replaying ${corpora[*]}"
  "$bin" "${flags[@]}" -runs=0 "${corpora[@]}" >"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
  replayed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)

  runs=0
  if ((seconds > 0)); then
    echo "== $name: fuzzing for ${seconds}s"
    "$bin" "${flags[@]}" -max_total_time="$seconds" "$work" "${corpora[@]}" >"$log" 2>&1 ||
      { tail -n 60 "$log"; exit 1; }
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  fi
  summary+=("$(printf '%-24s %8s inputs replayed %10s executions in %ss' "$name" "$replayed" "$runs" "$seconds")")
done
printf '%s\n' "${summary[@]}"
