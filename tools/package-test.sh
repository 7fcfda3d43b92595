#!/usr/bin/env bash
# Checks the library as its users get it, following docs/packaging.md (the
# blocks this script calls "the README's"), in a throwaway
# root of its own: the machine's installed packages, its dpkg database, /usr,
# /etc and /var are as they were afterwards, with nothing to purge.
#
# Needs root, to mount that root and enter it. As an ordinary user it exits
# with status 2 and says how to run it; with --skip-unless-root (as
# tools/test.sh runs it) it says that it is skipped and exits 0.
#
# The throwaway root: in private mount and process namespaces, an overlay of
# the root filesystem whose upper layer is a tmpfs of the namespace's own, so
# that apt-get, dpkg and their triggers write only there, and it goes with the
# namespace. In it: a fresh /proc (of the process namespace) and /run, the
# machine's /dev and /sys, an empty /opt, /tmp an empty folder of the check's
# own (on disk: the package build is large), the checkout at its own path
# (read-only; its files copied to /tmp/velkora-box-client for the package
# build), and ccache's cache, where ccache is installed (a cache, shared on
# purpose). Every process started in the root ends with the check: the first
# process of the process namespace is the check itself. The machine's
# installed packages (dpkg-query -W) and the checksum of its dpkg status file
# are recorded before and after; the check fails if either changed.
#
# In that root, with the README's paths as written:
#  0. any of $packages the machine has (perhaps another version) are purged,
#     so that the README's commands start as on a machine without them;
#  1. the README block "install" runs as written in the copy of the checkout
#     at /tmp/velkora-box-client: the Debian packages built with
#     dpkg-buildpackage, then installed with apt-get (each of $packages, at
#     the version built); lintian on what was built must report no error and
#     no warning; hardening-check passes on each command, which must load
#     OpenSSL and gRPC from the system;
#  2. against /usr: the README blocks marked <!-- package-test: NAME -->
#     (quickstart with CMake and with pkg-config, run against the installed
#     stand-in gateway; no warning, and the output the README shows), the
#     quickstart's unit test with the installed mocks and FakeGateway,
#     consumers without GoogleTest and without Asio, the Asio quickstart with
#     pkg-config, a registry check through the CMake package and pkg-config,
#     boxctl and poweroff from /usr/bin, and each manual page rendered
#     without a warning;
#  3. the package build's tree installed into a private prefix (/opt/velkora),
#     consumed through CMake and pkg-config from there.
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

# The Debian packages the build makes and the README's "install" block
# installs.
packages=(libvelkora-box-client0.1 libvelkora-box-client-dev velkora-box-tools
          libvelkora-box-client-doc)
# Made in the throwaway root only: what runs the check's steps looks for it.
root_marker=/.vlk-package-check-root

if [[ ${1:-} != --in-sandbox ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    why="it needs root to mount a throwaway root (an overlay of /) and install the Debian packages it builds there; the machine's own packages are left as they are. Run it as root: sudo bash tools/package-test.sh"
    if [[ ${1:-} == --skip-unless-root ]]; then
      echo "== the package check is skipped: $why"
      exit 0
    fi
    echo "tools/package-test.sh: $why" >&2
    exit 2
  fi
  tmp=$(mktemp -d /tmp/vlk-package-XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  machine_state() {
    dpkg-query -W >"$tmp/packages.$1"
    sha256sum </var/lib/dpkg/status | cut -d' ' -f1 >"$tmp/status.$1"
  }
  machine_state before

  mkdir -p "$tmp/layer" "$tmp/root" "$tmp/tmp/velkora-box-client"
  chmod 1777 "$tmp/tmp"
  # The checkout's files, tracked or not, without what git ignores.
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$tmp/tmp/velkora-box-client"
  ccache_dir=
  if command -v ccache >/dev/null; then
    ccache_dir=$(ccache -k cache_dir)
    mkdir -p "$ccache_dir"
  fi

  status=0
  # shellcheck disable=SC2016
  unshare --mount --pid --fork --kill-child bash -c '
    set -euo pipefail
    tmp=$1 repo=$2 ccache_dir=$3 marker=$4
    root=$tmp/root
    mount -t tmpfs -o mode=0755 vlk-package-layer "$tmp/layer"
    layers=0
    # overlay DIR: the machine'"'"'s filesystem mounted at DIR, seen at $root/DIR,
    # its changes kept in the tmpfs.
    overlay() {
      local upper=$tmp/layer/$layers
      layers=$((layers + 1))
      mkdir "$upper" "$upper/upper" "$upper/work"
      mount -t overlay vlk-package-root \
        -o "lowerdir=$1,upperdir=$upper/upper,workdir=$upper/work" "$root${1%/}" || {
        echo "could not mount the throwaway root (an overlay of $1): the package check needs root with the right to mount" >&2
        exit 1
      }
    }
    overlay /
    # Filesystems of their own where packages and their scripts write.
    while IFS= read -r dir; do
      overlay "$dir"
    done < <(findmnt -rn -o TARGET | grep -E "^/(usr|etc|var|root)(/|$)" || true)
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    # No daemon of the machine is reachable through /run.
    mount -t tmpfs -o mode=0755 vlk-package-run "$root/run"
    mount -t tmpfs -o mode=0755 vlk-package-opt "$root/opt"
    mount --bind "$tmp/tmp" "$root/tmp"
    mkdir -p "$root$repo"
    mount --bind "$repo" "$root$repo"
    mount -o remount,bind,ro "$root$repo"
    if [[ -n $ccache_dir ]]; then
      mkdir -p "$root$ccache_dir"
      mount --bind "$ccache_dir" "$root$ccache_dir"
    fi
    # The name servers, for apt-get, also where resolv.conf points into /run.
    if [[ -L /etc/resolv.conf ]]; then
      rm "$root/etc/resolv.conf"
      cat /etc/resolv.conf >"$root/etc/resolv.conf"
    fi
    touch "$root$marker"
    exec chroot "$root" bash -c '\''cd "$1" && exec bash tools/package-test.sh --in-sandbox'\'' package-test "$repo"
  ' package-test "$tmp" "$root" "$ccache_dir" "$root_marker" || status=$?

  machine_state after
  if ! diff -u "$tmp/packages.before" "$tmp/packages.after" >"$tmp/packages.diff"; then
    echo "the machine's installed packages changed while the package check ran (dpkg-query -W before and after; the check installs only into its own root, so either something else changed them meanwhile or the root leaked):" >&2
    cat "$tmp/packages.diff" >&2
    status=1
  fi
  if ! cmp -s "$tmp/status.before" "$tmp/status.after"; then
    echo "the machine's dpkg status file changed while the package check ran: /var/lib/dpkg/status had sha256 $(cat "$tmp/status.before"), now $(cat "$tmp/status.after")" >&2
    status=1
  fi
  if ((status != 0)); then
    echo "package check failed" >&2
    exit "$status"
  fi
  echo "package check passed; the machine's installed packages and dpkg status file are unchanged"
  exit 0
fi

if [[ ! -e $root_marker ]]; then
  echo "tools/package-test.sh --in-sandbox runs only in the check's throwaway root: run tools/package-test.sh" >&2
  exit 2
fi

# In the throwaway root: /opt and /tmp are the check's own, empty at the start
# but for the copy of the checkout.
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
  ' docs/packaging.md)
  if [[ -z $text ]]; then
    echo "docs/packaging.md has no block marked <!-- package-test: $1 -->" >&2
    return 1
  fi
  printf '%s\n' "$text"
}

# Runs the README block NAME as written, from the top of the checkout (or of
# the copy of it given as DIR),
# stopping at the first command that fails; its standard output goes to
# $check/NAME.out, its standard error (with each command as it runs) to
# $check/NAME.err. Fails when the block fails or prints a warning.
# ccache, where installed, is the compiler launcher: the environment sets it,
# the commands stay as written.
readme_run() {
  local name=$1 dir=${2:-.} text status=0
  text=$(readme_block "$name")
  if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    # The package build sets a HOME of its own: keep the usual cache.
    CCACHE_DIR=$(ccache -k cache_dir)
    export CCACHE_DIR
  fi
  (cd "$dir" && bash -euo pipefail -xc "$text") >"$check/$name.out" 2>"$check/$name.err" || status=$?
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

# lean NAME FILE [MAX]: FILE, linked with --as-needed, names in DT_NEEDED no
# library it does not use but the client library (which it needs for the
# schema registrations), and at most MAX libraries where MAX is given.
lean() {
  local name=$1 file=$2 max=${3:-} needed unused
  needed=$(readelf -d "$file" | grep -c '(NEEDED)' || true)
  unused=$(ldd -u "$file" 2>/dev/null | tail -n +2 | grep -v '/libvelkora-box-client\.so' || true)
  if [[ -n $unused ]]; then
    echo "$name ($file), linked with -Wl,--as-needed, depends on libraries it does not use (ldd -u; the client library's link flags must keep --no-as-needed to the library alone):" >&2
    echo "$unused" >&2; exit 1
  fi
  if [[ -n $max ]] && ((needed > max)); then
    echo "$name ($file) has $needed NEEDED entries, more than $max:" >&2
    readelf -d "$file" | grep '(NEEDED)' >&2; exit 1
  fi
  if ! readelf -d "$file" | grep -q '(NEEDED).*\[libvelkora-box-client\.so'; then
    echo "$name ($file) does not depend on the client library, which registers the schema files" >&2; exit 1
  fi
  echo "  $name: $needed NEEDED entries"
}

# The README's commands start from a machine without the project's packages:
# any the machine has (perhaps another version) are purged here, in the root.
preinstalled=()
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q " installed$"; then preinstalled+=("$package"); fi
done
if ((${#preinstalled[@]})); then
  step "the machine's own ${preinstalled[*]}: purged in this root only"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${preinstalled[@]}" >"$check/purge.log"
fi

step "README: the Debian packages built and installed (in a copy of the checkout)"
src=/tmp/velkora-box-client
readme_run install "$src"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
for package in "${packages[@]}"; do
  installed=$(dpkg-query -W -f='${Status} ${Version}' "$package" 2>/dev/null || true)
  if [[ $installed != "install ok installed $version" ]]; then
    echo "$package $version is not installed: ${installed:-no such package}" >&2; exit 1
  fi
done
changes=(/tmp/velkora-box-client_*.changes)
grep -E '^ [0-9a-f]{32} ' "${changes[0]}" | awk '{print "  " $5}'

step "lintian: no error and no warning"
lintian --fail-on error,warning --display-level '>=warning' "${changes[0]}"

step "the commands: hardened, and loading OpenSSL and gRPC from the system"
commands=(poweroff boxctl standin-gateway devcerts)
# Control-flow protection (CET) is not asked for: Debian 12's C library start
# files carry no CET property, so no program linked on it has one (/bin/ls
# neither).
#
# hardening-check judges _FORTIFY_SOURCE by the fortified C library calls it
# finds in a binary. boxctl's own code makes none whose size the compiler
# knows (its copies are the standard library's, into the heap), so only
# unprotected ones are found; that its sources were compiled with
# _FORTIFY_SOURCE is checked in the package build's commands instead.
fortify_checked_in_build=(boxctl)
build_commands=$(echo "$src"/obj-*/compile_commands.json)
for cmd in "${fortify_checked_in_build[@]}"; do
  lines=$(grep '"command"' "$build_commands" | grep -F "/$cmd/" || true)
  if [[ -z $lines ]] || grep -qv -- '-D_FORTIFY_SOURCE=2' <<<"$lines"; then
    echo "$cmd's sources were not all compiled with -D_FORTIFY_SOURCE=2" >&2; exit 1
  fi
done
for cmd in "${commands[@]}"; do
  fortify=()
  [[ " ${fortify_checked_in_build[*]} " == *" $cmd "* ]] && fortify=(--nofortify)
  hardening-check --nocfprotection "${fortify[@]}" "/usr/bin/$cmd"
  if readelf -d "/usr/bin/$cmd" | grep -qE 'R(UN)?PATH'; then
    echo "/usr/bin/$cmd has a library search path of its own" >&2; exit 1
  fi
done
loads() {
  local cmd=$1 lib
  for lib in "${@:2}"; do
    ldd "/usr/bin/$cmd" | grep -F "$lib => " | grep -qE "=> (/usr)?/lib/" || {
      echo "/usr/bin/$cmd does not load $lib from the system:" >&2; ldd "/usr/bin/$cmd" >&2; exit 1; }
  done
}
for cmd in poweroff boxctl standin-gateway; do loads "$cmd" libcrypto.so.3 libssl.so.3 libgrpc++.so.1.51; done
loads devcerts libcrypto.so.3

step "the installed library's binary interface: the names of tests/abi/velkora-box-client.symbols, and the layouts of tests/abi/velkora-box-client.abi.gz read from its -dbgsym package"
dbgsym=(/tmp/libvelkora-box-client0.1-dbgsym_*.deb)
if [[ ! -f ${dbgsym[0]} ]]; then
  echo "the build made no libvelkora-box-client0.1-dbgsym package: the installed library's layouts cannot be compared" >&2; exit 1
fi
rm -rf "$check/dbgsym" && dpkg-deb -x "${dbgsym[0]}" "$check/dbgsym"
bash tools/abi-check.sh "$(find /usr/lib -name 'libvelkora-box-client.so.0.1' | head -n 1)" "$check/dbgsym/usr/lib/debug"

step "the files the packages installed"
inc=/usr/include/velkora
test -f $inc/sdk/gateway.h -a -f $inc/common/box.pb.h -a -f $inc/common/box.proto
for layer in base observe transport call async client schema server; do test ! -e $inc/sdk/$layer; done
test ! -e /usr/include/common
test -f $inc/mocks/common/box.mock.h -a -f $inc/mocks/common/box.client_mock.h -a -f $inc/sdk/testing/fake_gateway.h
test -n "$(find /usr/lib -name VelkoraBoxClientTestingTargets.cmake)"
test -n "$(find /usr/lib -name libvelkora-box-client-testing.a)"
# The API reference: its front page, and a client's page with its schema's comments.
ref=/usr/share/doc/libvelkora-box-client-doc/html
grep -q "Where to start" $ref/index.html
grep -q "Newly arriving messages" $ref/classvelkora_1_1apis_1_1common_1_1MessageServiceClient.html

step "every installed header compiles alone at C++20 (g++ 12, clang-19, clang 14); C++17 stops at one line"
# header_alone COMPILER HEADER: the header, included first and alone.
header_alone() {
  local out
  if ! out=$(echo "#include \"$2\"" | $1 -std=c++20 -fsyntax-only -I$inc -x c++ - 2>&1); then
    echo "$2 does not compile alone with $1 at C++20:" >&2; echo "$out" | head -20 >&2; return 1
  fi
}
export -f header_alone
export inc
(cd $inc && find . -name '*.h' -printf '%P\n') | sort >"$check/headers"
# The generated message headers are protoc's: g++ alone checks them.
grep -v '\.pb\.h$' "$check/headers" >"$check/headers-ours"
xargs -P "$(nproc)" -I{} bash -c 'header_alone g++ {}' <"$check/headers"
for cxx in clang++-19 clang++-14; do
  xargs -P "$(nproc)" -I{} bash -c "header_alone $cxx {}" <"$check/headers-ours"
done
for cxx in g++ clang++-19; do
  errors=$(echo '#include "sdk/gateway.h"' | $cxx -std=c++17 -fsyntax-only -I$inc -x c++ - 2>&1 | grep -c 'error:' || true)
  first=$(echo '#include "sdk/gateway.h"' | $cxx -std=c++17 -fsyntax-only -I$inc -x c++ - 2>&1 | grep -m1 'error:' || true)
  # The #error, and the stop right after it.
  if [[ $errors -gt 2 || $first != *"needs C++20"* ]]; then
    echo "at C++17, $cxx gives $errors error lines, the first: $first" >&2; exit 1
  fi
done

step "the manual pages render without a warning"
for cmd in "${commands[@]}"; do
  page=/usr/share/man/man1/$cmd.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [[ -n $warnings ]]; then echo "$page: $warnings" >&2; exit 1; fi
  man -l "$page" 2>/dev/null | grep -q "EXIT STATUS"
done

step "README: the quickstart built with pkg-config"
readme_run pkg-config
lean "the README's quickstart (pkg-config)" /tmp/quickstart-pc
step "README: the quickstart against the stand-in gateway"
readme_run quickstart
while IFS= read -r line; do
  if ! grep -qxF -- "$line" "$check/quickstart.out"; then
    echo "the quickstart did not print \"$line\" as the README shows; it printed:" >&2
    cat "$check/quickstart.out" >&2
    exit 1
  fi
done < <(readme_block quickstart-output)
grep -q "/usr/lib/.*libvelkora-box-client" /tmp/qs/CMakeFiles/quickstart.dir/link.txt

step "the quickstart's unit test: mocks and FakeGateway from the installed package"
/tmp/qs/box_report_test

# component_refused COMPONENT PACKAGE WHAT MESSAGE: with PACKAGE taken as
# absent, find_package(VelkoraBoxClient COMPONENTS COMPONENT) fails, saying
# MESSAGE.
component_refused() {
  local component=$1 package=$2 what=$3 message=$4 dir=$check/needs-$1
  mkdir -p "$dir"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' "project(needs_$component LANGUAGES CXX)" \
    "find_package(VelkoraBoxClient CONFIG REQUIRED COMPONENTS $component)" >"$dir/CMakeLists.txt"
  if cmake -S "$dir" -B "$dir/build" -DCMAKE_DISABLE_FIND_PACKAGE_"$package"=ON >"$dir.log" 2>&1; then
    echo "find_package(VelkoraBoxClient COMPONENTS $component) succeeded without $what" >&2; exit 1
  fi
  grep -q "$message" "$dir.log"
}

step "the quickstart through the CMake package with --as-needed: nothing it does not use"
cmake -S quickstart -B "$check/qs-lean" -DQUICKSTART_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed >/dev/null
cmake --build "$check/qs-lean" >/dev/null
for exe in quickstart quickstart_coro quickstart_asio; do lean "$exe (CMake package)" "$check/qs-lean/$exe"; done

step "the Asio quickstart built by clang-19 through the CMake package"
cmake -S quickstart -B "$check/qs-clang" -DCMAKE_CXX_COMPILER=clang++-19 -DQUICKSTART_TESTS=OFF >/dev/null
cmake --build "$check/qs-clang" --target quickstart_asio >/dev/null

step "without GoogleTest: the library alone, and a clear failure for the mocks"
cmake -S quickstart -B "$check/qs-nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
if grep -q box_report_test "$check/qs-nogtest/Makefile"; then
  echo "the quickstart's unit test is built without GoogleTest" >&2; exit 1
fi
component_refused mocks GTest GoogleTest "needs GoogleTest with GoogleMock"

step "without Asio: the quickstart's other programs, and a clear failure for the asio component"
# What they compile includes nothing of Asio, and without it they are still made.
if grep -lE '/asio(\.hpp|/)' /tmp/qs/CMakeFiles/{quickstart,quickstart_coro,box_report}.dir/*.o.d; then
  echo "a quickstart program without Asio includes Asio's headers" >&2; exit 1
fi
test -x /tmp/qs/quickstart_asio
cmake -S quickstart -B "$check/qs-noasio" -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON >/dev/null
grep -q "^quickstart_coro:" "$check/qs-noasio/Makefile"
if grep -q quickstart_asio "$check/qs-noasio/Makefile"; then
  echo "quickstart_asio is built without Asio" >&2; exit 1
fi
component_refused asio Asio Asio "needs Asio's headers"

schemas=()
for f in common/*.proto sys/*.proto localdevice/*.proto baseos/*.proto; do schemas+=("$f"); done
# registry_check NAME PREFIX_PATH PKG_CONFIG_PATH: every schema file
# registered in a program that uses no client, built through the CMake package
# and through pkg-config (into $check/NAME-cmake and $check/NAME-pc) against
# the install that the two paths name (empty: the system's).
registry_check() {
  local name=$1 prefix_path=$2 pc_path=$3
  cmake -S tests/package -B "$check/$name-cmake" ${prefix_path:+-DCMAKE_PREFIX_PATH="$prefix_path"} >/dev/null
  cmake --build "$check/$name-cmake" >/dev/null
  "$check/$name-cmake/registry_check" "${schemas[@]}"
  lean "registry check (CMake package)" "$check/$name-cmake/registry_check"
  lean "empty program (CMake package)" "$check/$name-cmake/empty" 3
  local libdir
  libdir=$(PKG_CONFIG_PATH=$pc_path pkg-config --variable=libdir velkora-box-client)
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wl,--as-needed tests/package/registry_check.cc -o "$check/$name-pc" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs velkora-box-client) -Wl,-rpath,"$libdir"
  "$check/$name-pc" "${schemas[@]}"
  lean "registry check (pkg-config)" "$check/$name-pc"
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wl,--as-needed tests/package/empty.cc -o "$check/$name-empty-pc" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --libs velkora-box-client) -Wl,-rpath,"$libdir"
  lean "empty program (pkg-config)" "$check/$name-empty-pc" 3
}
step "every schema file registered in a program that uses no client: CMake package and pkg-config"
registry_check usr "" ""

step "boxctl, and the Asio quickstart built with pkg-config, against the installed stand-in gateway"
devcerts "$check/certs" >/dev/null
start_gateway /usr/bin "$check/certs" "$check/gw.sock" "$check/calls.jsonl"
# Asio is header-only and has no pkg-config file: the library's flags suffice.
# shellcheck disable=SC2046
c++ -std=c++20 -O2 quickstart/main_asio.cc quickstart/box_report_asio.cc quickstart/app.cc \
  quickstart/box_report.cc -Iquickstart -o "$check/qs-pc-asio" $(pkg-config --cflags --libs velkora-box-client)
run_quickstart "$check/qs-pc-asio" "$check/certs" "$check/gw.sock"
boxctl call Box.QueryInfo --certs "$check/certs" --socket "unix://$check/gw.sock" --compact \
  | grep -q '"display_name":"Desk box"'

step "/usr/bin/poweroff, with /vlkapp laid out in a private mount namespace"
source tools/vlkapp-env.sh
mkdir -p "$check/vlkapp/run/certs" "$check/vlkapp/run/sys"
cp "$check/certs/app.crt" "$check/certs/app.key" "$check/certs/box.crt" "$check/vlkapp/run/certs/"
ln -s "$check/gw.sock" "$check/vlkapp/run/sys/vlk-apis.socket"
vlkapp_run "$check/vlkapp" /usr/bin/poweroff
# The gateway writes its record of a call once the call has finished.
for _ in $(seq 50); do grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$check/calls.jsonl" && break; sleep 0.1; done
grep -q '"/velkora.apis.common.BoxService/Shutdown"' "$check/calls.jsonl"
rm "$check/vlkapp/run/certs/app.key"
if vlkapp_run "$check/vlkapp" /usr/bin/poweroff 2>"$check/panic.err"; then
  echo "/usr/bin/poweroff succeeded without its key" >&2; exit 1
fi
grep -q '^panic: .*/vlkapp/run/certs/app.key' "$check/panic.err"
grep -q 'poweroff(main)' "$check/panic.err" || { cat "$check/panic.err" >&2; exit 1; }
stop_gateway

step "the same build installed into a private prefix, /opt/velkora"
cmake --install "$(echo "$src"/obj-*)" --prefix /opt/velkora >/dev/null
pc_path=$(dirname "$(find /opt/velkora -name velkora-box-client.pc)")
registry_check opt /opt/velkora "$pc_path"
grep -q "/opt/velkora/.*libvelkora-box-client" "$check/opt-cmake/CMakeFiles/registry_check.dir/link.txt"
