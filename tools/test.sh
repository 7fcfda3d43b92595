#!/usr/bin/env bash
# Runs the whole test suite: the API reference built and checked, every test
# and a short soak run (bench/soak)
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests and
# soak cases where threads meet under ThreadSanitizer, then the fuzz targets:
# every corpus replayed and each target fuzzed for VLK_FUZZ_SECONDS (default
# 30).
set -euo pipefail
cd "$(dirname "$0")/.."

# Room on disk. A build tree this run makes is removed once its stage has
# passed, so that the run holds one tree at a time; a tree that was there
# before (a developer's) is kept and brought up to date, as is every tree with
# VLK_KEEP_BUILDS=1. A stage that fails keeps its tree, to look into.
need_gib=3
made=()
for variant in docs asan tsan fuzz; do
  [[ -e build/$variant ]] || made+=("$variant")
done
done_with() {
  [[ ${VLK_KEEP_BUILDS:-0} == 1 || " ${made[*]} " != *" $1 "* ]] || rm -rf "build/$1"
}
free_mib() { df -Pm . | awk 'NR == 2 { print $4 }'; }
say_disk() {
  echo "== $(free_mib) MiB free on the disk of $PWD; the suite needs about" \
    "$need_gib GiB there beside the packages tools/setup.sh installs (its largest" \
    "build tree, ccache's cache and the package build)"
}
say_disk
if (($(free_mib) < need_gib * 1024)); then
  echo "== warning: that is less than the suite needs; it may stop with \"No space left on device\""
fi
# A run that fails with the disk nearly full says so last, where it is read.
trap 'status=$?; if ((status != 0 && $(free_mib) < 1024)); then say_disk; fi' EXIT

bash tools/setup.sh

# The API reference, from the generated code alone (no library is compiled):
# any Doxygen warning, an undocumented public name among them, fails it; then
# it is checked for what it must show.
bash tools/build.sh docs
(cd build/docs && ctest --output-on-failure -R docs_test)
done_with docs
# Full stacks at every allocation, so that leak suppressions can name the
# platform library an allocation came through.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1

bash tools/build.sh asan
(cd build/asan && ctest -j "$(nproc)" --output-on-failure --timeout 300)
# The soak-and-fault suite, briefly (every case, a minute in all): fails on a
# hang, a crash, an unexpected status or growth, and on leaks at exit.
build/asan/bench/soak/soak --seconds 60
done_with asan

bash tools/build.sh tsan
(cd build/tsan && ctest -j "$(nproc)" --output-on-failure --timeout 300 -L threads)
build/tsan/bench/soak/soak --seconds 60 --threaded
done_with tsan

# The fuzz targets: every corpus replayed, each target fuzzed briefly.
bash tools/build.sh fuzz
bash tests/fuzz/run.sh build/fuzz
done_with fuzz

# The library as its users get it: the Debian packages built, checked with
# lintian and hardening-check, installed, and consumed through CMake and
# pkg-config (also from a private prefix), all in a throwaway root. It needs
# root; for an ordinary user it says that it is skipped and how to run it.
bash tools/package-test.sh --skip-unless-root
