#!/usr/bin/env bash
# The soak-and-fault suite against the library as its users get it: builds and
# installs the package (Release) under a temporary prefix, builds bench/soak
# against the installed CMake package, and runs every case against the
# installed stand-in gateway for SECONDS in all (default 300), printing the
# load average before and after (the machine may be shared: read the figures
# with it).
#   bash bench/soak/run.sh [SECONDS] [soak options...]   e.g. --cases restarts
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
shift || true
bash tools/setup.sh >/dev/null
bash tools/build.sh pkg >/dev/null
tmp=$(mktemp -d /tmp/vlk-soak-run-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install build/pkg --prefix "$tmp/prefix" >/dev/null
cmake -S bench/soak -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/build" -j "$(nproc)" >/dev/null
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$tmp/build/soak" --seconds "$seconds" --gateway "$tmp/prefix/bin/standin-gateway" \
  --devcerts "$tmp/prefix/bin/devcerts" "$@" || status=$?
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
