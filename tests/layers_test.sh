#!/usr/bin/env bash
# Holds the library's layers to their order: a file in a folder of sdk/
# includes the library's headers only from its own folder, the folders below
# it, and the public headers (directly in sdk/) of its layer or below; a public
# header includes no private one, and no public header of a layer above its
# own. The order and each public header's layer are the ones docs/layout.md
# draws.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(base observe transport call async client schema server)
declare -A public=(
  [config.h]=base [status.h]=base [callback.h]=base [context.h]=base [conn.h]=base [call_options.h]=base
  [observe.h]=observe [json.h]=observe
  [dial.h]=transport
  [stream.h]=call [retry.h]=call
  [async.h]=async [task.h]=async [asio.h]=async [connectivity.h]=async
  [gateway.h]=client [generic.h]=client [follow.h]=client
  [security.h]=schema
  [server.h]=server
)
rank() {
  local i
  for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo "unknown layer $1" >&2; exit 2
}

faults=0
for h in sdk/*.h; do
  [[ -n ${public[$(basename "$h")]:-} ]] || { echo "$h: a public header without a layer in $0"; faults=$((faults + 1)); }
done
for h in sdk/*.h; do
  own=$(rank "${public[$(basename "$h")]:-base}")
  while IFS=: read -r line inc; do
    inc=${inc#*\"}; inc=${inc%%\"*}
    case $inc in
      sdk/*/*) echo "$h:$line: a public header includes the private $inc"; faults=$((faults + 1)) ;;
      sdk/*)
        other=${public[${inc#sdk/}]:-}
        if [[ -n $other ]] && (( $(rank "$other") > own )); then
          echo "$h:$line: the public header of the ${public[$(basename "$h")]} layer includes $inc, of the $other layer above it"
          faults=$((faults + 1))
        fi ;;
    esac
  done < <(grep -n '^#include "sdk/' "$h" || true)
done
for dir in sdk/*/; do
  layer=$(basename "$dir")
  [[ $layer == testing ]] && continue
  own=$(rank "$layer")
  for file in "$dir"*; do
    while IFS=: read -r line inc; do
      inc=${inc#*\"}; inc=${inc%%\"*}
      case $inc in
        sdk/testing/*) continue ;;
        sdk/*/*) other=${inc#sdk/}; other=${other%%/*} ;;
        sdk/*) other=${public[${inc#sdk/}]:-} ;;
        *) continue ;;
      esac
      [[ -n $other ]] || { echo "$file:$line: includes $inc, which has no layer"; faults=$((faults + 1)); continue; }
      if (( $(rank "$other") > own )); then
        echo "$file:$line: the $layer layer includes $inc, of the $other layer above it"
        faults=$((faults + 1))
      fi
    done < <(grep -n '^#include "sdk/' "$file" || true)
  done
done
if ((faults)); then echo "$faults include(s) out of layer order"; exit 1; fi
echo "every include of sdk/ follows the layers"
