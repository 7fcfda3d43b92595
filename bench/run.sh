#!/usr/bin/env bash
# Benchmarks, on an optimised build:
#  1. poweroff as a whole process against the stand-in gateway (mutual TLS on
#     a Unix socket): wall time over repeated runs, and peak memory;
#  2. calls on an open channel: unary calls from 1 and 8 threads, reading a
#     long server stream;
#  3. process start with and without the 42 registered schema files.
# Needs root (or user namespaces) for the private mount over /vlkapp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >/dev/null
bash tools/build.sh rel >/dev/null
bin=$PWD/build/rel
runs=${RUNS:-50}

source tools/vlkapp-env.sh
vlkapp_start_gateway "$bin" vlk-bench
vlkapp_namespace
# The mount namespace is entered once; every timed run is poweroff alone.
cat >"$work/inner.sh" <<INNER
set -e
mount --bind "$work" /vlkapp
echo "== poweroff, whole process ($runs runs)"
hyperfine --style basic --warmup 5 --runs $runs -N "$bin/poweroff"
echo "== poweroff, peak memory (max RSS, KiB) over 10 runs"
for i in \$(seq 10); do /usr/bin/time -f %M "$bin/poweroff" 2>&1 >/dev/null; done | sort -n | awk '{a[NR]=\$1} END {print "min", a[1], "median", a[int((NR+1)/2)], "max", a[NR]}'
INNER
"${vlkapp_ns[@]}" bash "$work/inner.sh"

echo "== calls on an open channel"
"$bin/bench/calls_bench" --benchmark_min_time=2

echo "== process start with and without the registry"
hyperfine --style basic --warmup 10 --runs 200 -N "$bin/bench/startup_bare" "$bin/bench/startup_registry" \
  "$bin/bench/startup_registry --walk"
