#!/usr/bin/env bash
# tools/demo.sh run with the programs of a build (VLK_DEMO_BIN), with the real
# poweroff and with poweroffs that fail: each run must end on its own within
# seconds, with status 0 only when the stand-in gateway received the call,
# say why it failed, and leave nothing it started running.
#
# Usage: demo_test.sh POWEROFF STANDIN_GATEWAY DEVCERTS
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
poweroff=$1 standin=$2 devcerts=$3
tmp=$(mktemp -d /tmp/vlk-demo-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

# Whether poweroff can run with a private /vlkapp here (as tools/vlkapp-env.sh
# sets it up); without, every run fails at that step, which still must end
# the demo at once.
if [[ $(id -u) -eq 0 ]]; then
  unshare --mount true 2>/dev/null && namespaces=1 || namespaces=0
else
  [[ -d /vlkapp ]] && unshare --user --map-root-user --mount true 2>/dev/null && namespaces=1 || namespaces=0
fi
((namespaces)) || echo "note: no private mount namespace here; every case must fail at that step"

# run_case NAME EXPECTED_STATUS LIMIT MAX_SECONDS POWEROFF_SCRIPT TEXT...
#   Runs the demo with POWEROFF_SCRIPT (sh) as its poweroff, given LIMIT
#   seconds; checks the status (0 or "nonzero"), that the run took at most
#   MAX_SECONDS, that every TEXT is in its output, and that no process of the
#   run is left.
run_case() {
  local name=$1 expected=$2 limit=$3 max=$4 script=$5
  shift 5
  local bin=$tmp/$name
  mkdir -p "$bin"
  ln -s "$standin" "$bin/standin-gateway"
  ln -s "$devcerts" "$bin/devcerts"
  printf '#!/bin/sh\n%s\n' "$script" >"$bin/poweroff"
  chmod +x "$bin/poweroff"
  # Every process of the run inherits the mark, so any left over can be found.
  local mark=$name-$$-$RANDOM start end status
  start=$(date +%s%N)
  VLK_DEMO_BIN=$bin VLK_DEMO_TIMEOUT=$limit VLK_DEMO_TEST_MARK=$mark REAL_POWEROFF=$poweroff \
    bash "$root/tools/demo.sh" >"$tmp/$name.out" 2>&1 </dev/null
  status=$?
  end=$(date +%s%N)
  local seconds=$(((end - start) / 1000000000)) problems=()
  if [[ $expected == 0 ]]; then
    ((status == 0)) || problems+=("exited with status $status, not 0")
  else
    ((status != 0)) || problems+=("exited with status 0 after a failure")
  fi
  ((seconds <= max)) || problems+=("took ${seconds}s, more than ${max}s")
  for text in "$@"; do
    grep -qF -- "$text" "$tmp/$name.out" || problems+=("does not say \"$text\"")
  done
  sleep 0.2
  local left
  left=$(grep -lzx "VLK_DEMO_TEST_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ')
  if [[ -n $left ]]; then
    problems+=("left processes running: $left")
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
  fi
  if ((${#problems[@]})); then
    echo "FAILED: $name:"
    printf '  %s\n' "${problems[@]}"
    echo "  its output:"
    sed 's/^/    | /' "$tmp/$name.out"
    failures=$((failures + 1))
  else
    echo "ok: $name (status $status, ${seconds}s)"
  fi
}

if ((namespaces)); then
  # A poweroff that ends on its own gets time to spare on a loaded machine;
  # the ones that hang get 2 s.
  run_case sends-shutdown 0 60 60 'exec "$REAL_POWEROFF"' \
    "poweroff exited with status 0" '"/velkora.apis.common.BoxService/Shutdown"'
  run_case cannot-connect nonzero 2 30 \
    "VLKAPP_API_GATEWAY_ADDRESS=unix:$tmp/nothing-listens.sock exec \"\$REAL_POWEROFF\"" \
    "did not finish within 2s" "the stand-in gateway's log:" "listening with mutual TLS"
  run_case panics nonzero 30 40 'VLKAPP_API_GATEWAY_ADDRESS=unix://host/p exec "$REAL_POWEROFF"' \
    "poweroff exited with status 2" "panic: "
  run_case exits-1 nonzero 30 30 'echo "poweroff: the private mount could not be set up" >&2; exit 1' \
    "poweroff exited with status 1" "the private mount could not be set up" "calls it received"
  run_case ignores-sigterm nonzero 2 30 "trap '' TERM; exec sleep 60" \
    "did not finish within 2s" "status 137"
else
  run_case no-namespace nonzero 2 30 'exec "$REAL_POWEROFF"' "demo FAILED"
fi
((failures == 0))
