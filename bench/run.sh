#!/usr/bin/env bash
# Benchmarks, on an optimised build, each figure paired with the reference
# client in Go (grpc-go, bench/refclient) against the same gateway,
# the two run alternately (A B A B ...):
#  1. poweroff as a whole process (mutual TLS on a Unix socket): wall time and
#     peak memory, against refclient oneshot doing the same;
#  2. calls on one open channel: unary calls/s from 1 and 8 threads, and a
#     server stream of 10 MiB in 64 KiB messages over mutual TLS on the Unix
#     socket and over TCP plaintext, in a fresh process and in one that first
#     made unary calls from 8 threads for a second, with the blocking and
#     the non-blocking reader;
#     64 calls in flight from one thread through the non-blocking API (each
#     completion starting the next call; and 64 Asio coroutines on one
#     io_context thread) against 64 goroutines on one connection; 1,000
#     streams held open: the process's threads and peak RSS;
#  3. the non-blocking path against its floor, gRPC C++ alone (bench/rawclient:
#     completion queue, generic stub, one polling thread): 64 calls in flight
#     on one connection with the library's callbacks, the library's Asio
#     coroutines, rawclient, grpc-go, rawclient polling with two threads, the
#     library with two completion threads and Asio coroutines on the
#     library's completion executor, in turns (A B C ... A B C ...),
#     calls/s and CPU per call, ratios to rawclient with one polling thread,
#     each client on 2 cores (taskset) and on all cores (CORES); then 1 and 1,000
#     streams held open by the library and by rawclient in turns, memory per
#     stream;
#  4. the in-process benchmarks (calls_bench), the cost of the statistics and
#     the call trace (observe_bench: records with and without them in turns),
#     and process start with and without the 42 registered schema files.
# Ratios are this project / grpc-go. The load average is printed before and
# after: the machine is shared, read the figures with it.
#   RUNS    poweroff runs of each side (default 30)
#   ROUNDS  pairs of each throughput figure (default 3)
#   SECONDS_PER_RUN length of one throughput run (default 3)
#   ONLY    "poweroff", "throughput" or "raw" to run only that part
#   CORES   the raw part's passes: "2" (taskset), "all", or "2 all" (default)
#   GATEWAY "go" (default: a gateway in grpc-go, bench/refclient gateway) or
#           "standin" (the stand-in gateway of this repository)
#   BUILD   a build folder configured by the caller (say with Debian's
#           hardening flags) to take the programs from, built as it is;
#           default build/rel, built here by tools/build.sh rel
#   POWEROFF the poweroff binaries to measure, each paired with grpc-go in
#           turn (say a lean and a dynamic link); default BUILD's poweroff
# Needs root (or user namespaces) for the private mount over /vlkapp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >/dev/null
bash tools/bench-setup.sh >/dev/null
if [[ -n ${BUILD:-} ]]; then
  bin=$(realpath "$BUILD")
else
  bash tools/build.sh rel >/dev/null
  bin=$PWD/build/rel
fi
read -ra poweroffs <<<"${POWEROFF:-$bin/bin/poweroff}"
runs=${RUNS:-30}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-3}
only=${ONLY:-}
gateway=${GATEWAY:-go}

# The reference client, built offline from Debian's grpc-go in GOPATH mode.
(cd bench/refclient && env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off \
  GOCACHE="$bin/go-cache" go build -o "$bin/bench/refclient" .)
ref=$bin/bench/refclient

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

source tools/vlkapp-env.sh
reply=$(mktemp /tmp/vlk-bench-reply-XXXXXX)
"$bin/bench/throughput" reply "$reply" 65536
if [[ $gateway == standin ]]; then
  # 160 messages of 64 KiB: 10 MiB.
  stream_answer=(--method /velkora.apis.common.MessageService/LatestMessage --reply-file "$reply" --repeat 160)
  vlkapp_start_gateway "$bin/bin" vlk-bench "${stream_answer[@]}"
  # The same gateway in plaintext on a TCP port of its own.
  "$bin/bin/standin-gateway" --listen 127.0.0.1:0 "${stream_answer[@]}" >/dev/null 2>"$work/tcp.err" &
  tcp_pid=$!
  port_line='s/^standin-gateway: port //p'
else
  # One grpc-go gateway serving both: mTLS on the socket, plaintext on TCP.
  work=$(mktemp -d /tmp/vlk-bench-XXXXXX)
  gateway_pid=
  mkdir -p "$work/run/certs" "$work/run/sys"
  "$bin/bin/devcerts" "$work/run/certs"
  "$ref" gateway -certs "$work/run/certs" -socket "$work/run/sys/vlk-apis.socket" \
    -tcp 127.0.0.1:0 -reply "$reply" -repeat 160 2>"$work/tcp.err" &
  tcp_pid=$!
  port_line='s/^refclient gateway: port //p'
fi
trap '[[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null; kill $tcp_pid 2>/dev/null; rm -rf "$work" "$reply"' EXIT
certs=$work/run/certs
socket=$work/run/sys/vlk-apis.socket
port=
for _ in $(seq 100); do
  port=$(sed -n "$port_line" "$work/tcp.err")
  [[ -n $port && -S $socket ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "the gateway did not start" >&2; cat "$work/tcp.err" >&2; exit 1; }
echo "== gateway: $gateway"

if [[ -z $only || $only == poweroff ]]; then
  for poweroff in "${poweroffs[@]}"; do
    poweroff=$(realpath "$poweroff")
    echo "== poweroff whole process ($runs runs each, alternating): A = $poweroff, B = grpc-go"
    # The mount namespace is entered once; every timed run is one process alone.
    vlkapp_run "$work" "$ref" pair -runs "$runs" -a "$poweroff" \
      -b "$ref oneshot -certs /vlkapp/run/certs -socket /vlkapp/run/sys/vlk-apis.socket"
    echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
fi

# One figure: ROUNDS pairs, each this project then grpc-go; prints every run,
# the ratio of each pair (project / grpc-go) and the median ratio.
pair() {
  local name=$1 unit=$2 cpp=$3 go=$4
  local ratios=()
  for r in $(seq "$rounds"); do
    local a b
    a=$(eval "$cpp")
    b=$(eval "$go")
    local va vb
    va=$(awk -v u="$unit" '{for (i = 1; i < NF; i++) if ($i == u) print $(i + 1)}' <<<"$a")
    vb=$(awk -v u="$unit" '{for (i = 1; i < NF; i++) if ($i == u) print $(i + 1)}' <<<"$b")
    local ratio
    ratio=$(awk -v a="$va" -v b="$vb" 'BEGIN {printf "%.2f", a / b}')
    ratios+=("$ratio")
    printf '%-34s round %d  project: %s | grpc-go: %s | ratio %s\n' "$name" "$r" "$a" "$b" "$ratio"
  done
  printf '%-34s median ratio (project / grpc-go, %s): %s   load %s\n' "$name" "$unit" \
    "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

if [[ -z $only || $only == throughput ]]; then
  echo "== calls on one open channel ($rounds rounds of ${seconds}s each, alternating)"
  tls_env="VLK_BENCH_CERTS=$certs VLK_BENCH_SOCKET=$socket"
  tls_go="-certs $certs -socket $socket"
  tcp_env="VLK_BENCH_CERTS=$certs VLKAPP_API_GATEWAY_ADDRESS=127.0.0.1:$port"
  pair "unary, 1 thread, mTLS" calls/s \
    "env $tls_env $bin/bench/throughput unary 1 $seconds" "$ref unary -threads 1 -seconds $seconds $tls_go"
  pair "unary, 8 threads, mTLS" calls/s \
    "env $tls_env $bin/bench/throughput unary 8 $seconds" "$ref unary -threads 8 -seconds $seconds $tls_go"
  pair "stream 10 MiB / 64 KiB, mTLS" MB/s \
    "env $tls_env $bin/bench/throughput stream $seconds" "$ref stream -seconds $seconds $tls_go"
  pair "stream 10 MiB / 64 KiB, TCP" MB/s \
    "env $tcp_env $bin/bench/throughput stream $seconds" "$ref stream -seconds $seconds -tcp 127.0.0.1:$port"
  pair "64 in flight, callbacks, mTLS" calls/s \
    "env $tls_env $bin/bench/throughput async 64 $seconds" "$ref unary -threads 64 -seconds $seconds $tls_go"
  pair "64 in flight, Asio coroutines, mTLS" calls/s \
    "env $tls_env $bin/bench/throughput async 64 $seconds asio" "$ref unary -threads 64 -seconds $seconds $tls_go"
  pair "64 in flight, Asio on completion, mTLS" calls/s \
    "env $tls_env $bin/bench/throughput async 64 $seconds asio-completion" \
    "$ref unary -threads 64 -seconds $seconds $tls_go"
  pair "1,000 streams held, mTLS" peak_rss_kib \
    "env $tls_env $bin/bench/throughput streams 1000 $seconds" "$ref streams -n 1000 -seconds $seconds $tls_go"
  pair "stream, mTLS, after 8 threads" MB/s \
    "env $tls_env $bin/bench/throughput stream $seconds 8" "$ref stream -seconds $seconds -warm 8 $tls_go"
  pair "stream, TCP, after 8 threads" MB/s \
    "env $tcp_env $bin/bench/throughput stream $seconds 8" \
    "$ref stream -seconds $seconds -warm 8 -tcp 127.0.0.1:$port"
  pair "stream, non-blocking, mTLS, after 8" MB/s \
    "env $tls_env $bin/bench/throughput stream-async $seconds 8" "$ref stream -seconds $seconds -warm 8 $tls_go"
  pair "stream, non-blocking, TCP, after 8" MB/s \
    "env $tcp_env $bin/bench/throughput stream-async $seconds 8" \
    "$ref stream -seconds $seconds -warm 8 -tcp 127.0.0.1:$port"
fi

# The median of the numbers on standard input.
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# The value after the word $1 in the line $2.
field() { awk -v u="$1" '{for (i = 1; i < NF; i++) if ($i == u) print $(i + 1)}' <<<"$2"; }

if [[ -z $only || $only == raw ]]; then
  env=(env "VLK_BENCH_CERTS=$certs" "VLK_BENCH_SOCKET=$socket")
  # E: the raw client polling one queue with two threads; F: two threads,
  # each polling a queue of its own; G: the library with two completion
  # threads (its default before it measured one); H: the library's Asio
  # coroutines on sdk::CompletionExecutor() (B's are on an io_context).
  names=("library, callbacks" "library, Asio" "raw gRPC C++ (cq)" "grpc-go" "raw, 2 pollers"
         "raw, 2 queues" "library, 2 threads" "library, Asio compl.")
  cmds=("${env[*]} $bin/bench/throughput async 64 $seconds"
        "${env[*]} $bin/bench/throughput async 64 $seconds asio"
        "${env[*]} $bin/bench/rawclient unary 64 $seconds"
        "$ref unary -threads 64 -seconds $seconds -certs $certs -socket $socket"
        "${env[*]} $bin/bench/rawclient unary 64 $seconds 2"
        "${env[*]} $bin/bench/rawclient unary 64 $seconds 2 own"
        "${env[*]} VLK_COMPLETION_THREADS=2 $bin/bench/throughput async 64 $seconds"
        "${env[*]} $bin/bench/throughput async 64 $seconds asio-completion")
  # Each client on 2 cores (taskset; the gateway then on the others), and on
  # all of them. CORES lists the passes: "2", "all", or both (the default).
  ncpu=$(nproc)
  passes=${CORES:-2 all}
  ((ncpu > 2)) || passes=all
  for pass in $passes; do
    if [[ $pass == 2 ]]; then
      pin="taskset -c 0,1"
      taskset -apc "2-$((ncpu - 1))" "${gateway_pid:-$tcp_pid}" >/dev/null
    else
      pin=
      taskset -apc "0-$((ncpu - 1))" "${gateway_pid:-$tcp_pid}" >/dev/null
    fi
    cores=$([[ $pass == 2 ]] && echo 2 || echo "$ncpu")
    echo "== 64 calls in flight on one connection, mTLS, $cores cores ($rounds rounds of ${seconds}s, A to H in turns)"
    echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    declare -A rate cpu
    for r in $(seq "$rounds"); do
      for i in "${!names[@]}"; do
        out=$(eval "$pin ${cmds[$i]}")
        rate[$i,$r]=$(field calls/s "$out")
        cpu[$i,$r]=$(field cpu_us/call "$out")
        printf '  round %d  %-20s %8s calls/s %6s us CPU/call   load %s\n' "$r" "${names[$i]}" \
          "${rate[$i,$r]}" "${cpu[$i,$r]}" "$(cut -d' ' -f1 /proc/loadavg)"
      done
    done
    # Medians per client, and the medians of each round's ratio to the raw client.
    printf '  %-20s %12s %12s %18s %18s\n' client calls/s us_CPU/call "calls/s / raw" "CPU / raw"
    for i in "${!names[@]}"; do
      rates=() cpus=() rr=() cr=()
      for r in $(seq "$rounds"); do
        rates+=("${rate[$i,$r]}") cpus+=("${cpu[$i,$r]}")
        rr+=("$(awk -v a="${rate[$i,$r]}" -v b="${rate[2,$r]}" 'BEGIN {printf "%.3f", a / b}')")
        cr+=("$(awk -v a="${cpu[$i,$r]}" -v b="${cpu[2,$r]}" 'BEGIN {printf "%.3f", a / b}')")
      done
      printf '  %-20s %12s %12s %18s %18s\n' "${names[$i]}" \
        "$(printf '%s\n' "${rates[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)" \
        "$(printf '%s\n' "${rr[@]}" | median)" "$(printf '%s\n' "${cr[@]}" | median)"
    done
    echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  taskset -apc "0-$((ncpu - 1))" "${gateway_pid:-$tcp_pid}" >/dev/null

  echo "== streams held open, mTLS ($rounds rounds, 1 and 1,000 streams, library and raw in turns)"
  sides=("library" "raw gRPC C++ (cq)")
  stream_cmds=("${env[*]} $bin/bench/throughput streams" "${env[*]} $bin/bench/rawclient streams")
  declare -A per_stream
  for r in $(seq "$rounds"); do
    for i in 0 1; do
      one=$(eval "${stream_cmds[$i]} 1 1")
      many=$(eval "${stream_cmds[$i]} 1000 1")
      per_stream[$i,$r]=$(awk -v a="$(field peak_rss_kib "$one")" -v b="$(field peak_rss_kib "$many")" \
        'BEGIN {printf "%.1f", (b - a) / 999}')
      printf '  round %d  %-20s 1 stream: %s KiB, %s threads | 1,000: %s KiB, %s threads | %s KiB per stream\n' \
        "$r" "${sides[$i]}" "$(field peak_rss_kib "$one")" "$(field threads "$one")" \
        "$(field peak_rss_kib "$many")" "$(field threads "$many")" "${per_stream[$i,$r]}"
    done
  done
  ratios=()
  for r in $(seq "$rounds"); do
    ratios+=("$(awk -v a="${per_stream[0,$r]}" -v b="${per_stream[1,$r]}" 'BEGIN {printf "%.3f", a / b}')")
  done
  echo "  memory per stream, library / raw (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)" \
    "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ -z $only ]]; then
  echo "== in-process calls against an in-process stand-in"
  "$bin/bench/calls_bench" --benchmark_min_time=2
  echo "== what the statistics and the call trace cost (records with and without, in turns)"
  "$bin/bench/observe_bench"
  echo "== process start with and without the registry"
  hyperfine --style basic --warmup 10 --runs 200 -N "$bin/bench/startup_bare" "$bin/bench/startup_registry" \
    "$bin/bench/startup_registry --walk"
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
