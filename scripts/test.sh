#!/usr/bin/env bash
# Installs the dependencies, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer (tests, benchmarks and fuzz targets) and runs the whole suite,
# then runs the socket-level tests (http, llm, server, pipeline) and the threaded tests of the
# metrics registry and the secret scanner again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh test
scripts/build.sh tsan
# The official SDKs for Node (OpenAI, Anthropic, Google Gen AI), pinned, for the real-client
# checks (skipped without node).
if command -v npm >/dev/null 2>&1; then
  mkdir -p build/test/sdk
  cp src/server/sdk/package.json src/server/sdk/package-lock.json build/test/sdk/
  (cd build/test/sdk && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "warning: the SDK packages could not be installed; their checks will be skipped" >&2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" -L sockets
