#!/usr/bin/env bash
# Configures and builds one flavour of tollwick with clang++ and Ninja, from the presets of the
# same name in CMakePresets.json.
#   scripts/build.sh release   optimised build in build/release
#   scripts/build.sh bench     optimised build with tests and benchmarks in build/bench
#   scripts/build.sh test      ASan+UBSan build with tests, benchmarks and fuzz targets in build/test
#   scripts/build.sh tsan      ThreadSanitizer build of the socket-level tests in build/tsan, with
#                              the fallback of the drain-aware read (src/http/drain_aware_read.h)
# Further arguments go to the build step: scripts/build.sh test --target tollwick_app_test.
# TOLLWICK_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
presets=$(cmake --list-presets=configure)
if ! grep -q "^ *\"$flavour\" " <<<"$presets"; then
  echo "unknown flavour: $flavour; the flavours are the configure presets:" >&2
  echo "$presets" >&2
  exit 2
fi
cmake --preset "$flavour" -DTOLLWICK_WERROR="${TOLLWICK_WERROR:-OFF}"
cmake --build --preset "$flavour" "${@:2}"
