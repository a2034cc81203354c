#!/usr/bin/env bash
# Configures and builds one flavour of tollwick with clang++ and Ninja.
#   scripts/build.sh release   optimised build in build/release
#   scripts/build.sh test      ASan+UBSan build with tests, benchmarks and fuzz targets in build/test
#   scripts/build.sh tsan      ThreadSanitizer build of the socket-level tests in build/tsan, with
#                              the fallback of the drain-aware read (src/http/drain_aware_read.h)
# Further arguments go to `cmake --build`. TOLLWICK_WERROR=ON (as CI sets it) makes warnings
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
targets=()
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTOLLWICK_TESTS=OFF) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DTOLLWICK_TESTS=ON -DTOLLWICK_BENCH=ON) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLWICK_SANITIZE=ON -DTOLLWICK_TESTS=ON
                  -DTOLLWICK_BENCH=ON -DTOLLWICK_FUZZ=ON) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLWICK_SANITIZE_THREAD=ON -DTOLLWICK_TESTS=ON
                  -DTOLLWICK_PLAIN_READS=ON)
           targets=(--target tollwick_socket_tests) ;;
  *) echo "unknown flavour: $flavour (release, bench, test or tsan)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DTOLLWICK_WERROR="${TOLLWICK_WERROR:-OFF}" "${flags[@]}"
cmake --build "build/$flavour" "${targets[@]}" "${@:2}"
