#!/usr/bin/env bash
# Configures and builds one variant into build/VARIANT:
#   rel   optimised, with debug info (the command, the stand-in, benchmarks)
#   asan  AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan  ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-rel}
case "$variant" in
  rel)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLK_SANITIZE=) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVLK_SANITIZE=address,undefined -DVLK_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DVLK_SANITIZE=thread -DVLK_BENCH=OFF) ;;
  *) echo "usage: $0 [rel|asan|tsan]" >&2; exit 2 ;;
esac
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f build/$variant/CMakeCache.txt ]]; then
  cmake -S . -B "build/$variant" "${generator[@]}" "${args[@]}" >/dev/null
fi
cmake --build "build/$variant" -j "$(nproc)"
