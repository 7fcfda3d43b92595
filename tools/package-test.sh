#!/usr/bin/env bash
# Checks the library as its users get it: builds it as a user would (Release,
# no tests), installs it under a temporary prefix, and builds against that
# prefix (not the build tree) the quickstart's programs (blocking, coroutines,
# Asio) and a registry check, through the CMake package and through
# pkg-config; runs them against the installed stand-in gateway with
# certificates from the installed devcerts; checks that the programs without
# Asio build where it is absent; builds and runs the quickstart's unit test,
# which uses the installed mocks and FakeGateway. Then makes
# the Debian packages, installs them, builds the quickstart against /usr and
# removes the packages again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/build.sh pkg

tmp=$(mktemp -d /tmp/vlk-package-XXXXXX)
gateway_pid=
cleanup() {
  [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
prefix=$tmp/prefix
step() { echo "== $*"; }

step "install into $prefix"
cmake --install build/pkg --prefix "$prefix" >/dev/null
for cmd in poweroff boxctl standin-gateway devcerts; do test -x "$prefix/bin/$cmd"; done
# The commands are linked lean: statically, they load no shared library.
for cmd in poweroff boxctl; do
  if readelf -lW "$prefix/bin/$cmd" | grep -q INTERP; then
    echo "the installed $cmd is not statically linked: it loads $(readelf -d "$prefix/bin/$cmd" |
      sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')" >&2
    exit 1
  fi
done
test -f "$prefix/include/velkora/sdk/gateway.h" -a -f "$prefix/include/velkora/common/box.pb.h"
test ! -e "$prefix/include/velkora/sdk/internal"
test ! -e "$prefix/include/common"
test -f "$prefix/include/velkora/mocks/common/box.mock.h" -a -f "$prefix/include/velkora/sdk/testing/fake_gateway.h"
test -f "$prefix/include/velkora/sdk/asio.h"
# The library's own code never includes Asio.
if ninja -C build/pkg -t deps | grep -qE '/asio(\.hpp|/)'; then
  echo "the library is compiled with Asio's headers" >&2; exit 1
fi
test -n "$(find "$prefix" -name VelkoraBoxClientTestingTargets.cmake)"

schemas=()
for f in common/*.proto sys/*.proto localdevice/*.proto baseos/*.proto; do schemas+=("$f"); done

# Starts the installed stand-in gateway on $tmp/gw.sock with mutual TLS and
# scripted answers for the two methods the quickstart calls.
start_gateway() {
  local bin=$1
  rm -f "$tmp/gw.sock"
  "$bin/standin-gateway" --listen "unix:$tmp/gw.sock" \
    --cert "$tmp/certs/gateway.crt" --key "$tmp/certs/gateway.key" --client-ca "$tmp/certs/box.crt" \
    --method /velkora.apis.common.BoxService/QueryInfo \
      --reply-hex 120462786f7322084465736b20626f78 \
    --method /velkora.apis.common.MessageService/LatestMessage \
      --reply-hex 08011a0141 --reply-hex 08021a0142 \
    >"$tmp/calls.jsonl" 2>"$tmp/gateway.err" &
  gateway_pid=$!
  for _ in $(seq 100); do [[ -S $tmp/gw.sock ]] && return 0; sleep 0.05; done
  cat "$tmp/gateway.err" >&2
  return 1
}
stop_gateway() { kill "$gateway_pid"; wait "$gateway_pid" || true; gateway_pid=; }

run_quickstart() {
  local exe=$1 out
  out=$("$exe" "$tmp/certs" "unix://$tmp/gw.sock")
  echo "$out"
  grep -qx "box: Desk box (bxos)" <<<"$out"
  grep -qx "message 2: B" <<<"$out"
}

step "devcerts into a folder that does not exist yet"
"$prefix/bin/devcerts" "$tmp/certs"

step "CMake consumer: find_package(VelkoraBoxClient)"
cmake -S quickstart -B "$tmp/qs-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/qs-cmake" -j "$(nproc)" >/dev/null
test -x "$tmp/qs-cmake/quickstart_asio"
step "without Asio: the quickstart's other programs, and a clear failure for the asio component"
# What they compile includes nothing of Asio, and without it they are still made.
if grep -lE '/asio(\.hpp|/)' "$tmp"/qs-cmake/CMakeFiles/{quickstart,quickstart_coro,box_report}.dir/*.o.d; then
  echo "a quickstart program without Asio includes Asio's headers" >&2; exit 1
fi
cmake -S quickstart -B "$tmp/qs-noasio" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON >/dev/null
grep -q "^quickstart_coro:" "$tmp/qs-noasio/Makefile"
if grep -q quickstart_asio "$tmp/qs-noasio/Makefile"; then
  echo "quickstart_asio is built without Asio" >&2; exit 1
fi
mkdir -p "$tmp/needs-asio"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(needs_asio LANGUAGES CXX)' \
  'find_package(VelkoraBoxClient CONFIG REQUIRED COMPONENTS asio)' >"$tmp/needs-asio/CMakeLists.txt"
if cmake -S "$tmp/needs-asio" -B "$tmp/needs-asio/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON >"$tmp/needs-asio.log" 2>&1; then
  echo "find_package(VelkoraBoxClient COMPONENTS asio) succeeded without Asio" >&2; exit 1
fi
grep -q "needs Asio's headers" "$tmp/needs-asio.log"
step "the quickstart's unit test: mocks and FakeGateway from the installed package"
"$tmp/qs-cmake/box_report_test"
step "without GoogleTest: the library alone, and a clear failure for the mocks"
cmake -S quickstart -B "$tmp/qs-nogtest" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
if grep -q box_report_test "$tmp/qs-nogtest/Makefile"; then
  echo "the quickstart's unit test is built without GoogleTest" >&2; exit 1
fi
mkdir -p "$tmp/needs-mocks"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(needs_mocks LANGUAGES CXX)' \
  'find_package(VelkoraBoxClient CONFIG REQUIRED COMPONENTS mocks)' >"$tmp/needs-mocks/CMakeLists.txt"
if cmake -S "$tmp/needs-mocks" -B "$tmp/needs-mocks/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/needs-mocks.log" 2>&1; then
  echo "find_package(VelkoraBoxClient COMPONENTS mocks) succeeded without GoogleTest" >&2; exit 1
fi
grep -q "needs GoogleTest with GoogleMock" "$tmp/needs-mocks.log"
cmake -S tests/package -B "$tmp/check-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/check-cmake" >/dev/null
"$tmp/check-cmake/registry_check" "${schemas[@]}"

start_gateway "$prefix/bin"
for program in quickstart quickstart_coro quickstart_asio; do run_quickstart "$tmp/qs-cmake/$program"; done
"$prefix/bin/boxctl" call Box.QueryInfo --certs "$tmp/certs" --socket "unix://$tmp/gw.sock" --compact \
  | grep -q '"display_name":"Desk box"'

step "the installed poweroff, with /vlkapp laid out in a private mount namespace"
source tools/vlkapp-env.sh
mkdir -p "$tmp/vlkapp/run/certs" "$tmp/vlkapp/run/sys"
cp "$tmp/certs/app.crt" "$tmp/certs/app.key" "$tmp/certs/box.crt" "$tmp/vlkapp/run/certs/"
ln -s "$tmp/gw.sock" "$tmp/vlkapp/run/sys/vlk-apis.socket"
vlkapp_run "$tmp/vlkapp" "$prefix/bin/poweroff"
# The gateway writes its record of a call once the call has finished.
for _ in $(seq 50); do grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$tmp/calls.jsonl" && break; sleep 0.1; done
grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$tmp/calls.jsonl"
rm "$tmp/vlkapp/run/certs/app.key"
if vlkapp_run "$tmp/vlkapp" "$prefix/bin/poweroff" 2>"$tmp/panic.err"; then
  echo "the installed poweroff succeeded without its key" >&2; exit 1
fi
grep -q '^panic: .*/vlkapp/run/certs/app.key' "$tmp/panic.err"
grep -q 'poweroff(main)' "$tmp/panic.err" || { cat "$tmp/panic.err" >&2; exit 1; }

step "pkg-config consumer"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir velkora-box-client)
# shellcheck disable=SC2046
c++ -std=c++23 -O2 quickstart/main.cc quickstart/app.cc quickstart/box_report.cc -Iquickstart -o "$tmp/qs-pc" \
  $(pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$libdir"
run_quickstart "$tmp/qs-pc"
# With Asio, which is header-only and has no pkg-config file, the same flags.
# shellcheck disable=SC2046
c++ -std=c++23 -O2 quickstart/main_asio.cc quickstart/box_report_asio.cc quickstart/app.cc quickstart/box_report.cc \
  -Iquickstart -o "$tmp/qs-pc-asio" $(pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$libdir"
run_quickstart "$tmp/qs-pc-asio"
# shellcheck disable=SC2046
c++ -std=c++23 -Wl,--as-needed tests/package/registry_check.cc -o "$tmp/check-pc" \
  $(pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$libdir"
"$tmp/check-pc" "${schemas[@]}"
stop_gateway
unset PKG_CONFIG_PATH

if [[ ${VLK_SKIP_DEB:-} == 1 ]]; then exit 0; fi
step "Debian packages"
(cd build/pkg && cpack -G DEB >/dev/null)
debs=(build/pkg/velkora-box-client_*.deb build/pkg/velkora-box-client-dev_*.deb)
for deb in "${debs[@]}"; do dpkg-deb --info "$deb" | grep -E "Package:|Depends:"; done
SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq "${debs[@]/#/$root/}" >/dev/null
trap '$SUDO dpkg -P velkora-box-client-dev velkora-box-client >/dev/null || true; cleanup' EXIT
cmake -S quickstart -B "$tmp/qs-deb" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/qs-deb" >/dev/null
grep -q "/usr/lib/.*libvelkora-box-client" "$tmp/qs-deb/CMakeFiles/quickstart.dir/link.txt"
"$tmp/qs-deb/box_report_test"
# shellcheck disable=SC2046
c++ -std=c++23 quickstart/main.cc quickstart/app.cc quickstart/box_report.cc -Iquickstart -o "$tmp/qs-deb-pc" \
  $(pkg-config --cflags --libs velkora-box-client)
start_gateway /usr/bin
run_quickstart "$tmp/qs-deb/quickstart"
run_quickstart "$tmp/qs-deb/quickstart_asio"
run_quickstart "$tmp/qs-deb-pc"
stop_gateway
echo "package check passed"
