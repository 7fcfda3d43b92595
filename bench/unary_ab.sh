#!/usr/bin/env bash
# Two builds of the library against each other on the cost of one blocking
# unary call (bench/unary_cost), in turns (A B A B ...):
#   bash bench/unary_ab.sh DIR_A DIR_B
# Each DIR holds a unary_cost and the libvelkora-box-client.so.0.1 it is to
# run with (taken through LD_LIBRARY_PATH), say copied out of build/rel before
# and after a change:
#   bash tools/build.sh rel unary_cost   # (or cmake --build build/rel -j4 --target unary_cost)
#   mkdir -p build/ab/A && cp build/rel/bench/unary_cost build/ab/A/ &&
#     cp -L build/rel/sdk/libvelkora-box-client.so.0.1 build/ab/A/
# Prints calls/s from 1 and 8 threads on one record for each round and the
# median of the rounds' ratios (B / A), then callgrind's instructions per
# call on the calling thread, which a loaded machine does not change.
#   ROUNDS           pairs of each figure (default 5)
#   SECONDS_PER_RUN  length of one run (default 3)
#   CALLS            calls counted under callgrind (default 2000; 0 skips it)
set -euo pipefail
a=$(realpath "$1") b=$(realpath "$2")
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-3}
calls=${CALLS:-2000}

run() { LD_LIBRARY_PATH=$1 "$1/unary_cost" "${@:2}"; }
field() { awk -v u="$1" '{for (i = 1; i < NF; i++) if ($i == u) print $(i + 1)}' <<<"$2"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "== $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for threads in 1 8; do
  ratios=()
  for r in $(seq "$rounds"); do
    oa=$(run "$a" rate "$threads" "$seconds")
    ob=$(run "$b" rate "$threads" "$seconds")
    ratio=$(awk -v x="$(field calls/s "$ob")" -v y="$(field calls/s "$oa")" 'BEGIN {printf "%.3f", x / y}')
    ratios+=("$ratio")
    printf 'unary, %d thread(s), round %d  A: %s | B: %s | B/A %s   load %s\n' "$threads" "$r" \
      "$oa" "$ob" "$ratio" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  printf 'unary, %d thread(s): median B/A of calls/s %s\n' "$threads" \
    "$(printf '%s\n' "${ratios[@]}" | median)"
done

if ((calls > 0)); then
  out=$(mktemp -d /tmp/vlk-unary-ab-XXXXXX)
  trap 'rm -rf "$out"' EXIT
  for side in a b; do
    dir=${!side}
    LD_LIBRARY_PATH=$dir valgrind --tool=callgrind --collect-atstart=no \
      --toggle-collect='*MeasuredCalls*' --callgrind-out-file="$out/$side" \
      "$dir/unary_cost" count "$calls" >/dev/null 2>&1
    report=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/$side" 2>/dev/null)
    # Every call under MeasuredCalls; the 200 warm-up calls the compiler may
    # have folded into it too, so the count is the library's own.
    tree=$(callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out/$side" 2>/dev/null)
    n=$(grep -m1 -oE 'internal::UnaryCall\([^)]*\)[^(]*\([0-9,]+x\)' <<<"$tree" |
      grep -oE '\([0-9,]+x\)' | tr -d '(),x')
    printf '%s: instructions per call (calling thread, %s calls):' "${side^^}" "$n"
    for fn in MeasuredCalls ConnState::Registered CallGuard::CallGuard CallGuard::Release; do
      ir=$(grep -m1 -E "^ *[0-9,]+ .*$fn\(" <<<"$report" | awk '{print $1}' | tr -d ,)
      [[ -n $ir ]] && printf '  %s %s' "${fn/MeasuredCalls/whole call}" "$((ir / n))"
    done
    echo
  done
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
