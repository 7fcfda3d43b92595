#!/usr/bin/env bash
# Writes the stored copies of the generator's output (codegen/golden/) afresh
# from the plugin of build/VARIANT (rel unless given), building the plugin
# first. Review the result with git diff codegen/golden, and commit it with
# the generator change that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-rel}
bash tools/build.sh "$variant" protoc-gen-vlk
include=$(sed -n 's/^Protobuf_INCLUDE_DIR:PATH=//p' "build/$variant/CMakeCache.txt")
exec bash codegen/golden.sh update "$(command -v protoc)" "build/$variant/codegen/protoc-gen-vlk" \
  "${include:-/usr/include}"
