#!/usr/bin/env bash
# Installs what is needed, builds, and runs poweroff against the stand-in
# gateway: mutual TLS on a Unix socket, with development certificates made
# for the run. poweroff reads fixed paths under /vlkapp, so it runs in a
# private mount namespace with a temporary directory mounted over /vlkapp;
# the real /vlkapp is never written (only created, empty, as a mount point).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh rel
bin=build/rel

source tools/vlkapp-env.sh
vlkapp_start_gateway "$bin" vlk-demo --exit-after 1

echo "+ poweroff   (with /vlkapp -> $work)"
set +e
vlkapp_run "$work" "$PWD/$bin/poweroff"
status=$?
set -e
echo "poweroff exited with status $status"
wait "$gateway_pid" || true
gateway_pid=
echo "the stand-in gateway received:"
cat "$work/calls.jsonl"
