#!/usr/bin/env bash
# The answer path fuzzed from the gateway's side, for longer than the suite
# does: tests/hostile_fuzz_test (built in an ASan build, tools/build.sh asan
# hostile_fuzz_test) against many more seeds of the hostile gateway's random
# mode, one process per call kind, several at a time.
# Usage: hostile.sh [BUILD_DIR]   (default build/asan)
#   VLK_HOSTILE_SEEDS         seeds per call kind of the library (default 2000)
#   VLK_HOSTILE_BOXCTL_SEEDS  seeds for boxctl, six runs each (default 100)
#   VLK_HOSTILE_SEED_BASE     the first seed (default 0): a later run goes on
#                             from where an earlier one stopped
#   VLK_HOSTILE_JOBS          test processes at a time (default 4)
# A failure names its seed; one seed again:
#   VLK_HOSTILE_SEED_BASE=N VLK_HOSTILE_SEEDS=1 BUILD_DIR/tests/hostile_fuzz_test
# Each process's output is in BUILD_DIR/hostile-fuzz/KIND.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/asan}
bin=$build/tests/hostile_fuzz_test
[[ -x $bin ]] || { echo "no $bin: build it with tools/build.sh asan hostile_fuzz_test" >&2; exit 1; }
export VLK_HOSTILE_SEEDS=${VLK_HOSTILE_SEEDS:-2000}
export VLK_HOSTILE_BOXCTL_SEEDS=${VLK_HOSTILE_BOXCTL_SEEDS:-100}
export VLK_HOSTILE_SEED_BASE=${VLK_HOSTILE_SEED_BASE:-0}
jobs=${VLK_HOSTILE_JOBS:-4}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
out=$build/hostile-fuzz
mkdir -p "$out"

mapfile -t tests < <("$bin" --gtest_list_tests | awk '
  /^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
echo "== seeds $VLK_HOSTILE_SEED_BASE.. : $VLK_HOSTILE_SEEDS per call kind," \
     "$VLK_HOSTILE_BOXCTL_SEEDS for boxctl; ${#tests[@]} tests, $jobs at a time"
failed=0
run() {
  local name=${1//\//_}
  if "$bin" --gtest_filter="$1" >"$out/$name.log" 2>&1; then
    echo "ok    $1 $(grep -a -m1 '^[a-z_]*: [A-Za-z-]*=' "$out/$name.log" | cut -d: -f2- || true)"
  else
    echo "FAIL  $1 (see $out/$name.log)"
    return 1
  fi
}
for t in "${tests[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || failed=1; done
  run "$t" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
exit $failed
