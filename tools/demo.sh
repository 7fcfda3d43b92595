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

work=$(mktemp -d /tmp/vlk-demo-XXXXXX)
gateway_pid=
cleanup() { [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/run/certs" "$work/run/sys"
"$bin/devcerts" "$work/run/certs"

"$bin/standin-gateway" --listen "unix:$work/run/sys/vlk-apis.socket" \
  --cert "$work/run/certs/gateway.crt" --key "$work/run/certs/gateway.key" \
  --client-ca "$work/run/certs/box.crt" --exit-after 1 >"$work/calls.jsonl" &
gateway_pid=$!
for _ in $(seq 100); do [[ -S $work/run/sys/vlk-apis.socket ]] && break; sleep 0.05; done

if [[ $(id -u) -eq 0 ]]; then
  mkdir -p /vlkapp
  namespace=(unshare --mount)
else
  namespace=(unshare --user --map-root-user --mount)
  [[ -d /vlkapp ]] || { echo "demo: /vlkapp must exist as a mount point (run once as root: mkdir /vlkapp)" >&2; exit 1; }
fi
echo "+ poweroff   (with /vlkapp -> $work)"
set +e
"${namespace[@]}" sh -c 'mount --bind "$0" /vlkapp && exec "$1"' "$work" "$PWD/$bin/poweroff"
status=$?
set -e
echo "poweroff exited with status $status"
wait "$gateway_pid" || true
gateway_pid=
echo "the stand-in gateway received:"
cat "$work/calls.jsonl"
