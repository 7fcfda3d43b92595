# Sourced by the scripts that run poweroff against the stand-in gateway.
#
# vlkapp_start_gateway BIN PREFIX [standin-gateway options...]
#   Makes a work directory laid out like /vlkapp (sets $work), development
#   certificates in $work/run/certs, and starts the stand-in gateway with
#   mutual TLS on $work/run/sys/vlk-apis.socket (sets $gateway_pid; its
#   standard output goes to $work/calls.jsonl, its standard error to
#   $work/gateway.err). Returns once it listens. An exit trap stops it
#   (vlkapp_stop_gateway) and removes $work.
#
# vlkapp_stop_gateway
#   Stops the stand-in gateway if it still runs, and waits until it has gone
#   (killing it after 5 s).
#
# vlkapp_run DIR COMMAND [ARGS...]
#   Runs COMMAND in a private mount namespace with DIR bind-mounted over
#   /vlkapp, and returns its exit status. The real /vlkapp is only ever
#   created, empty, as the mount point.

vlkapp_start_gateway() {
  local bin=$1 prefix=$2
  shift 2
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  gateway_pid=
  trap 'vlkapp_stop_gateway; rm -rf "$work"' EXIT
  mkdir -p "$work/run/certs" "$work/run/sys"
  "$bin/devcerts" "$work/run/certs"
  "$bin/standin-gateway" --listen "unix:$work/run/sys/vlk-apis.socket" \
    --cert "$work/run/certs/gateway.crt" --key "$work/run/certs/gateway.key" \
    --client-ca "$work/run/certs/box.crt" "$@" >"$work/calls.jsonl" 2>"$work/gateway.err" &
  gateway_pid=$!
  for _ in $(seq 100); do [[ -S $work/run/sys/vlk-apis.socket ]] && return 0; sleep 0.05; done
  echo "the stand-in gateway did not start:" >&2
  cat "$work/gateway.err" >&2
  return 1
}

vlkapp_stop_gateway() {
  [[ -n ${gateway_pid:-} ]] || return 0
  kill "$gateway_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$gateway_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=
}

vlkapp_run() {
  local dir=$1 ns
  shift
  if [[ $(id -u) -eq 0 ]]; then
    mkdir -p /vlkapp
    ns=(unshare --mount)
  else
    [[ -d /vlkapp ]] || { echo "/vlkapp must exist as a mount point (once, as root: mkdir /vlkapp)" >&2; return 1; }
    ns=(unshare --user --map-root-user --mount)
  fi
  "${ns[@]}" sh -c 'mount --bind "$0" /vlkapp && exec "$@"' "$dir" "$@"
}
