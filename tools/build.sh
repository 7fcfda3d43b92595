#!/usr/bin/env bash
# Configures and builds one variant into build/VARIANT, with warnings as errors:
#   rel   optimised, with debug info (the command, the stand-in, benchmarks)
#   asan  AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan  ThreadSanitizer
#   fuzz  libFuzzer targets (tests/fuzz) with AddressSanitizer and
#         UndefinedBehaviorSanitizer, everything built by clang-19
#   docs  the API reference (docs/, Doxygen) into build/docs/docs/html, from
#         the generated code alone: no library is compiled
# Targets named after the variant are built alone (with what they need):
#   tools/build.sh rel poweroff standin-gateway devcerts
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-rel}
targets=("${@:2}")
case "$variant" in
  rel)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLK_SANITIZE=) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVLK_SANITIZE=address,undefined -DVLK_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DVLK_SANITIZE=thread -DVLK_BENCH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLK_SANITIZE=address,undefined
              -DCMAKE_CXX_COMPILER=clang++-19
              -DVLK_FUZZ=ON -DVLK_TESTS=OFF -DVLK_BENCH=OFF) ;;
  docs) args=(-DVLK_DOCS=ON -DVLK_TESTS=OFF -DVLK_BENCH=OFF)
        ((${#targets[@]})) || targets=(docs) ;;
  *) echo "usage: $0 [rel|asan|tsan|fuzz|docs] [TARGET...]" >&2; exit 2 ;;
esac
args+=(-DVLK_WERROR=ON)
# The sanitizer builds keep their debug sections compressed (zlib, which the
# sanitizers' symbolizers and abidw read): a fifth less disk for the tree.
case "$variant" in
  asan|tsan|fuzz)
    args+=(-DCMAKE_CXX_FLAGS=-gz=zlib -DCMAKE_EXE_LINKER_FLAGS=-gz=zlib
           -DCMAKE_SHARED_LINKER_FLAGS=-gz=zlib) ;;
esac
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ -f build/$variant/CMakeCache.txt ]]; then
  cmake "build/$variant" "${args[@]}" >/dev/null
else
  cmake -S . -B "build/$variant" "${generator[@]}" "${args[@]}" >/dev/null
fi
cmake --build "build/$variant" -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
