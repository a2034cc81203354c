#!/usr/bin/env bash
# Installs the dependencies, builds tollwick optimised and runs it on config/default.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/tollwick --config config/default.yaml "$@"
