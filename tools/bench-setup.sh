#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beyond tools/setup.sh: Go
# and grpc-go for the reference client (bench/refclient), which builds offline
# in GOPATH mode. grpc-go 1.33 pulls the old protobuf runtime; the 1.5 one
# brings the API the client's types need. linux-perf profiles the clients
# (bench/README.md says where their CPU goes).
set -euo pipefail
exec bash "$(dirname "$0")/setup.sh" golang-go golang-google-grpc-dev golang-github-golang-protobuf-1-5-dev \
  linux-perf
