#!/usr/bin/env bash
# Installs the dependencies, builds tollwick optimised (build/release) and makes the Debian
# package build/package/tollwick_<version>_<architecture>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
rm -f build/package/*.deb
cpack -G DEB --config build/release/CPackConfig.cmake -B build/package
