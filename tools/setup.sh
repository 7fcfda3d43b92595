#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test, and any
# further packages named as arguments (tools/bench-setup.sh names its own).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  libprotobuf-dev protobuf-compiler libprotoc-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  util-linux procps time hyperfine ccache dpkg-dev file go-md2man
  # llvm-19: the symbolizer clang-19's sanitizers run, without which a fuzz
  # target's report names no function, file or line.
  clang-19 libclang-rt-19-dev llvm-19 clang-14
  libasio-dev
  python3-h2
  debhelper lintian devscripts man-db
  doxygen
  abigail-tools
  faketime
  "$@"
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
