#!/usr/bin/env bash
# Configures and builds one flavour of tollwick with clang++ and Ninja.
#   scripts/build.sh release   optimised build in build/release
#   scripts/build.sh test      ASan+UBSan build with tests, benchmarks and fuzz targets in build/test
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTOLLWICK_TESTS=OFF) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DTOLLWICK_TESTS=ON -DTOLLWICK_BENCH=ON) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLWICK_SANITIZE=ON -DTOLLWICK_TESTS=ON
                  -DTOLLWICK_BENCH=ON -DTOLLWICK_FUZZ=ON) ;;
  *) echo "unknown flavour: $flavour (release, bench or test)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ "${flags[@]}"
cmake --build "build/$flavour" "${@:2}"
