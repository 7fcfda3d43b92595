#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beyond tools/setup.sh: Go
# and grpc-go for the reference client (bench/refclient), which builds offline
# in GOPATH mode. grpc-go 1.33 pulls the old protobuf runtime; the 1.5 one
# brings the API the client's types need.
set -euo pipefail
PKGS=(golang-go golang-google-grpc-dev golang-github-golang-protobuf-1-5-dev)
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
