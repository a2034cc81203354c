#!/usr/bin/env bash
# Configures and builds one flavour of tollwick with clang++ and Ninja, from the presets of the
# same name in CMakePresets.json.
#   scripts/build.sh release   optimised build in build/release
#   scripts/build.sh bench     optimised build with tests and benchmarks in build/bench
#   scripts/build.sh test      ASan+UBSan build with tests, benchmarks and fuzz targets in build/test
# Further arguments go to the build step: scripts/build.sh test --target tollwick_app_test
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
presets=$(cmake --list-presets=configure)
if ! grep -q "^ *\"$flavour\" " <<<"$presets"; then
  echo "unknown flavour: $flavour; the flavours are the configure presets:" >&2
  echo "$presets" >&2
  exit 2
fi
cmake --preset "$flavour"
cmake --build --preset "$flavour" "${@:2}"
