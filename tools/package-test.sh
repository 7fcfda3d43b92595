#!/usr/bin/env bash
# Checks the library as its users get it, following README.md: the blocks of
# "Use the library in your project" marked <!-- package-test: NAME --> run
# exactly as written there (build and install into /opt/velkora, the
# quickstart built with pkg-config and with CMake, run against the installed
# stand-in gateway), must print no warning, and the quickstart's programs
# (blocking, coroutines, Asio) must print what the README shows. Then, against
# the installed prefix: its files, the quickstart's unit test with the
# installed mocks and FakeGateway, consumers without GoogleTest and without
# Asio, the Asio quickstart built with pkg-config, a registry check through
# the CMake package and pkg-config, boxctl, and the installed poweroff. Then makes the Debian
# packages, installs them, builds the quickstart against /usr and removes the
# packages again.
#
# Everything up to the Debian packages runs in private mount and process
# namespaces (with their own /proc), where /tmp and /opt are empty folders of
# the check's own: the README's paths are used as written without touching
# the machine's, and no process started there outlives the check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
step() { echo "== $*"; }

# Starts the stand-in gateway from BIN on SOCKET with mutual TLS (certificates
# from CERTS) and scripted answers for the two methods the quickstart calls.
start_gateway() {
  local bin=$1 certs=$2 socket=$3 log=$4
  rm -f "$socket"
  "$bin/standin-gateway" --listen "unix:$socket" \
    --cert "$certs/gateway.crt" --key "$certs/gateway.key" --client-ca "$certs/box.crt" \
    --method /velkora.apis.common.BoxService/QueryInfo \
      --reply-json '{"display_name": "Desk box", "box_name": "bxos"}' \
    --method /velkora.apis.common.MessageService/LatestMessage \
      --reply-json '{"id": 1, "title": "A"}' --reply-json '{"id": 2, "title": "B"}' \
    >"$log" 2>"$log.err" &
  gateway_pid=$!
  for _ in $(seq 100); do [[ -S $socket ]] && return 0; sleep 0.05; done
  cat "$log.err" >&2
  return 1
}
stop_gateway() { kill "$gateway_pid"; wait "$gateway_pid" || true; gateway_pid=; }

run_quickstart() {
  local exe=$1 certs=$2 socket=$3 out
  out=$("$exe" "$certs" "unix://$socket")
  echo "$out"
  grep -qx "box: Desk box (bxos)" <<<"$out"
  grep -qx "message 2: B" <<<"$out"
}

if [[ ${1:-} != --in-sandbox ]]; then
  tmp=$(mktemp -d /tmp/vlk-package-XXXXXX)
  gateway_pid=
  cleanup() {
    [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  mkdir -p "$tmp/sandbox/tmp" "$tmp/sandbox/opt"
  chmod 1777 "$tmp/sandbox/tmp"
  if [[ $(id -u) -eq 0 ]]; then
    ns=(unshare --mount --pid --fork --kill-child --mount-proc)
  else
    ns=(unshare --user --map-root-user --mount --pid --fork --kill-child --mount-proc)
  fi
  # The check's folders over /opt and /tmp (mounts private to the namespace,
  # as unshare makes them); a checkout under /tmp stays visible at its place.
  # shellcheck disable=SC2016
  "${ns[@]}" bash -c '
    set -e
    sandbox=$1 repo=$2
    mount --bind "$sandbox/opt" /opt
    if [[ $repo == /tmp/* ]]; then
      mkdir -p "$sandbox$repo"
      mount --bind "$repo" "$sandbox$repo"
    fi
    mount --rbind "$sandbox/tmp" /tmp
    cd "$repo"
    exec bash tools/package-test.sh --in-sandbox
  ' package-test "$tmp/sandbox" "$root"

  if [[ ${VLK_SKIP_DEB:-} == 1 ]]; then
    echo "package check passed (without the Debian packages)"
    exit 0
  fi
  step "Debian packages"
  debs=("$tmp"/sandbox/tmp/velkora-build/velkora-box-client_*.deb
        "$tmp"/sandbox/tmp/velkora-build/velkora-box-client-dev_*.deb)
  for deb in "${debs[@]}"; do dpkg-deb --info "$deb" | grep -E "Package:|Depends:"; done
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq "${debs[@]}" >/dev/null
  trap '$SUDO dpkg -P velkora-box-client-dev velkora-box-client >/dev/null || true; cleanup' EXIT
  /usr/bin/devcerts "$tmp/certs" >/dev/null
  cmake -S quickstart -B "$tmp/qs-deb" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tmp/qs-deb" >/dev/null
  grep -q "/usr/lib/.*libvelkora-box-client" "$tmp/qs-deb/CMakeFiles/quickstart.dir/link.txt"
  "$tmp/qs-deb/box_report_test"
  # shellcheck disable=SC2046
  c++ -std=c++23 quickstart/main.cc quickstart/app.cc quickstart/box_report.cc -Iquickstart -o "$tmp/qs-deb-pc" \
    $(pkg-config --cflags --libs velkora-box-client)
  start_gateway /usr/bin "$tmp/certs" "$tmp/gw.sock" "$tmp/calls.jsonl"
  for program in quickstart quickstart_coro quickstart_asio; do
    run_quickstart "$tmp/qs-deb/$program" "$tmp/certs" "$tmp/gw.sock"
  done
  run_quickstart "$tmp/qs-deb-pc" "$tmp/certs" "$tmp/gw.sock"
  stop_gateway
  echo "package check passed"
  exit 0
fi

# In the sandbox: /opt and /tmp are the check's own, empty at the start.
prefix=/opt/velkora
check=/tmp/package-check
mkdir -p "$check"
gateway_pid=

# The text of the README block marked <!-- package-test: NAME -->.
readme_block() {
  local text
  text=$(awk -v marker="<!-- package-test: $1 -->" '
    $0 == marker { marked = 1; next }
    marked && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }
  ' README.md)
  if [[ -z $text ]]; then
    echo "README.md has no block marked <!-- package-test: $1 -->" >&2
    return 1
  fi
  printf '%s\n' "$text"
}

# Runs the README block NAME as written, from the top of the checkout,
# stopping at the first command that fails; its standard output goes to
# $check/NAME.out, its standard error (with each command as it runs) to
# $check/NAME.err. Fails when the block fails or prints a warning.
# ccache, where installed, is the compiler launcher: the environment sets it,
# the commands stay as written.
readme_run() {
  local name=$1 text status=0
  text=$(readme_block "$name")
  command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  bash -euo pipefail -xc "$text" >"$check/$name.out" 2>"$check/$name.err" || status=$?
  if ((status != 0)); then
    echo "the README's \"$name\" commands failed (status $status):" >&2
    tail -n 30 "$check/$name.out" >&2
    tail -n 30 "$check/$name.err" >&2
    return 1
  fi
  if cat "$check/$name.out" "$check/$name.err" | grep -E '[Ww]arning|Could NOT find' >"$check/$name.warnings"; then
    echo "the README's \"$name\" commands printed warnings:" >&2
    cat "$check/$name.warnings" >&2
    return 1
  fi
}

step "README: build and install into $prefix"
readme_run install
for cmd in poweroff boxctl standin-gateway devcerts; do test -x "$prefix/bin/$cmd"; done
# The commands link dynamically: position-independent, with the project's own
# objects linked in (no run path, no project library to find).
for cmd in poweroff boxctl; do
  if ! readelf -hW "$prefix/bin/$cmd" | grep -q 'Type: *DYN' ||
     readelf -dW "$prefix/bin/$cmd" | grep -qE 'RPATH|RUNPATH|libvelkora'; then
    echo "the installed $cmd is not a position-independent command free of run paths and of the project's library:" >&2
    readelf -dW "$prefix/bin/$cmd" >&2
    exit 1
  fi
done
test -f "$prefix/include/velkora/sdk/gateway.h" -a -f "$prefix/include/velkora/common/box.pb.h"
test ! -e "$prefix/include/velkora/sdk/internal"
test ! -e "$prefix/include/common"
test -f "$prefix/include/velkora/mocks/common/box.mock.h" -a -f "$prefix/include/velkora/sdk/testing/fake_gateway.h"
test -n "$(find "$prefix" -name VelkoraBoxClientTestingTargets.cmake)"

step "README: the quickstart built with pkg-config"
readme_run pkg-config
step "README: the quickstart against the stand-in gateway"
readme_run quickstart
while IFS= read -r line; do
  if ! grep -qxF -- "$line" "$check/quickstart.out"; then
    echo "the quickstart did not print \"$line\" as the README shows; it printed:" >&2
    cat "$check/quickstart.out" >&2
    exit 1
  fi
done < <(readme_block quickstart-output)

step "the quickstart's unit test: mocks and FakeGateway from the installed package"
/tmp/qs/box_report_test

step "without GoogleTest: the library alone, and a clear failure for the mocks"
cmake -S quickstart -B "$check/qs-nogtest" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
if grep -q box_report_test "$check/qs-nogtest/Makefile"; then
  echo "the quickstart's unit test is built without GoogleTest" >&2; exit 1
fi
mkdir -p "$check/needs-mocks"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(needs_mocks LANGUAGES CXX)' \
  'find_package(VelkoraBoxClient CONFIG REQUIRED COMPONENTS mocks)' >"$check/needs-mocks/CMakeLists.txt"
if cmake -S "$check/needs-mocks" -B "$check/needs-mocks/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$check/needs-mocks.log" 2>&1; then
  echo "find_package(VelkoraBoxClient COMPONENTS mocks) succeeded without GoogleTest" >&2; exit 1
fi
grep -q "needs GoogleTest with GoogleMock" "$check/needs-mocks.log"

step "without Asio: the quickstart's other programs, and a clear failure for the asio component"
# What they compile includes nothing of Asio, and without it they are still made.
if grep -lE '/asio(\.hpp|/)' /tmp/qs/CMakeFiles/{quickstart,quickstart_coro,box_report}.dir/*.o.d; then
  echo "a quickstart program without Asio includes Asio's headers" >&2; exit 1
fi
test -x /tmp/qs/quickstart_asio
cmake -S quickstart -B "$check/qs-noasio" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON >/dev/null
grep -q "^quickstart_coro:" "$check/qs-noasio/Makefile"
if grep -q quickstart_asio "$check/qs-noasio/Makefile"; then
  echo "quickstart_asio is built without Asio" >&2; exit 1
fi
mkdir -p "$check/needs-asio"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(needs_asio LANGUAGES CXX)' \
  'find_package(VelkoraBoxClient CONFIG REQUIRED COMPONENTS asio)' >"$check/needs-asio/CMakeLists.txt"
if cmake -S "$check/needs-asio" -B "$check/needs-asio/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON >"$check/needs-asio.log" 2>&1; then
  echo "find_package(VelkoraBoxClient COMPONENTS asio) succeeded without Asio" >&2; exit 1
fi
grep -q "needs Asio's headers" "$check/needs-asio.log"

step "every schema file registered in a program that uses no client: CMake package and pkg-config"
schemas=()
for f in common/*.proto sys/*.proto localdevice/*.proto baseos/*.proto; do schemas+=("$f"); done
cmake -S tests/package -B "$check/check-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$check/check-cmake" >/dev/null
"$check/check-cmake/registry_check" "${schemas[@]}"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++23 -Wl,--as-needed tests/package/registry_check.cc -o "$check/check-pc" \
  $(pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$(pkg-config --variable=libdir velkora-box-client)"
"$check/check-pc" "${schemas[@]}"
unset PKG_CONFIG_PATH

step "boxctl, and the Asio quickstart built with pkg-config, against the installed stand-in gateway"
"$prefix/bin/devcerts" "$check/certs" >/dev/null
start_gateway "$prefix/bin" "$check/certs" "$check/gw.sock" "$check/calls.jsonl"
# Asio is header-only and has no pkg-config file: the library's flags suffice.
# shellcheck disable=SC2046
c++ -std=c++23 -O2 quickstart/main_asio.cc quickstart/box_report_asio.cc quickstart/app.cc \
  quickstart/box_report.cc -Iquickstart -o "$check/qs-pc-asio" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$prefix/lib"
run_quickstart "$check/qs-pc-asio" "$check/certs" "$check/gw.sock"
"$prefix/bin/boxctl" call Box.QueryInfo --certs "$check/certs" --socket "unix://$check/gw.sock" --compact \
  | grep -q '"display_name":"Desk box"'

step "the installed poweroff, with /vlkapp laid out in a private mount namespace"
source tools/vlkapp-env.sh
mkdir -p "$check/vlkapp/run/certs" "$check/vlkapp/run/sys"
cp "$check/certs/app.crt" "$check/certs/app.key" "$check/certs/box.crt" "$check/vlkapp/run/certs/"
ln -s "$check/gw.sock" "$check/vlkapp/run/sys/vlk-apis.socket"
vlkapp_run "$check/vlkapp" "$prefix/bin/poweroff"
# The gateway writes its record of a call once the call has finished.
for _ in $(seq 50); do grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$check/calls.jsonl" && break; sleep 0.1; done
grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$check/calls.jsonl"
rm "$check/vlkapp/run/certs/app.key"
if vlkapp_run "$check/vlkapp" "$prefix/bin/poweroff" 2>"$check/panic.err"; then
  echo "the installed poweroff succeeded without its key" >&2; exit 1
fi
grep -q '^panic: .*/vlkapp/run/certs/app.key' "$check/panic.err"
grep -q 'poweroff(main)' "$check/panic.err" || { cat "$check/panic.err" >&2; exit 1; }
stop_gateway

if [[ ${VLK_SKIP_DEB:-} != 1 ]]; then
  step "making the Debian packages"
  (cd /tmp/velkora-build && cpack -G DEB >/dev/null)
fi
