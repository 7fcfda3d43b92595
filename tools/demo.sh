#!/usr/bin/env bash
# Installs what is needed, builds what it runs (poweroff, the stand-in gateway
# and devcerts), and runs poweroff against the stand-in gateway: mutual TLS on
# a Unix socket, with development certificates made for the run. poweroff
# reads fixed paths under /vlkapp, so it runs in a private mount namespace
# with a temporary directory mounted over /vlkapp; the real /vlkapp is never
# written (only created, empty, as a mount point).
#
# poweroff itself waits without limit for a gateway it cannot reach; here it
# gets VLK_DEMO_TIMEOUT seconds (default 20). When it fails or runs out of
# time, the demo says so, prints its exit status, its standard error and the
# stand-in gateway's log, and exits with status 1. Nothing it started is left
# running.
#
# It says each step on one line ("==> ..."): installing the packages, whose
# output (the package manager's) goes to build/demo-setup.log, named again if
# the step fails, with its last lines; building, with the build's own
# progress; running.
#
# VLK_DEMO_BIN=DIR runs the three programs found in DIR, without installing or
# building anything (tests/demo_test.sh gives it a poweroff that fails).
set -euo pipefail
cd "$(dirname "$0")/.."
# The demo's call goes to the stand-in gateway, never to an address that the
# environment names for poweroff.
unset VLKAPP_API_GATEWAY_ADDRESS
limit=${VLK_DEMO_TIMEOUT:-20}

step() { echo "==> $*"; }

if [[ -n ${VLK_DEMO_BIN:-} ]]; then
  bin=$(cd "$VLK_DEMO_BIN" && pwd)
else
  mkdir -p build
  log=$PWD/build/demo-setup.log
  step "installing the Debian packages the build needs (the package manager's output: $log)"
  if ! bash tools/setup.sh >"$log" 2>&1; then
    echo "demo FAILED: installing the packages failed; the package manager's output is in $log," \
      "which ends:" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
  step "building poweroff, standin-gateway and devcerts into build/rel/bin"
  if ! bash tools/build.sh rel poweroff standin-gateway devcerts; then
    echo "demo FAILED: the build failed (its errors are above)" >&2
    exit 1
  fi
  bin=$PWD/build/rel/bin
fi

source tools/vlkapp-env.sh
step "starting the stand-in gateway, with development certificates made for the run"
vlkapp_start_gateway "$bin" vlk-demo --exit-after 1

# Says what went wrong and what is known about it, then exits with status 1.
fail() {
  echo "demo FAILED: $*" >&2
  if [[ -s $work/poweroff.err ]]; then
    echo "--- poweroff's standard error:" >&2
    cat "$work/poweroff.err" >&2
  else
    echo "--- poweroff's standard error: (empty)" >&2
  fi
  vlkapp_stop_gateway
  echo "--- the stand-in gateway's log:" >&2
  cat "$work/gateway.err" >&2
  echo "--- calls it received (one JSON line each):" >&2
  if [[ -s $work/calls.jsonl ]]; then cat "$work/calls.jsonl" >&2; else echo "(none)" >&2; fi
  exit 1
}

step "running poweroff against the stand-in gateway (with /vlkapp -> $work, for at most ${limit}s)"
set +e
vlkapp_run "$work" timeout --kill-after=2 "$limit" "$bin/poweroff" 2>"$work/poweroff.err"
status=$?
set -e
case $status in
  0) cat "$work/poweroff.err" >&2; echo "poweroff exited with status 0" ;;
  124 | 137)
    fail "poweroff did not finish within ${limit}s and was stopped (status $status): it could not reach" \
      "the gateway, or the gateway never answered" ;;
  *) fail "poweroff exited with status $status" ;;
esac

# The stand-in writes its record of a call once the call has finished, and
# exits after its one call.
for _ in $(seq 100); do kill -0 "$gateway_pid" 2>/dev/null || break; sleep 0.1; done
vlkapp_stop_gateway
grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$work/calls.jsonl" ||
  fail "poweroff exited with status 0, but the stand-in gateway received no Shutdown call"
echo "the stand-in gateway received:"
cat "$work/calls.jsonl"
