#!/usr/bin/env bash
# Builds the fuzz targets with coverage instrumentation in every library (ASan+UBSan) and runs
# one of them.
#   scripts/fuzz.sh config 300          # tollwick_config_fuzz for 300 seconds
#   scripts/fuzz.sh chat_request 600
#   scripts/fuzz.sh secrets 300
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <config|chat_request|secrets> [seconds]}
seconds=${2:-300}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLWICK_SANITIZE=ON -DTOLLWICK_FUZZ=ON -DTOLLWICK_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link"
cmake --build build/fuzz --target "tollwick_${target}_fuzz"
corpus="build/fuzz/corpus-${target}"
mkdir -p "$corpus"
dict=()
[ -f "fuzz/${target}.dict" ] && dict=(-dict="fuzz/${target}.dict")
exec "build/fuzz/fuzz/tollwick_${target}_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 "${dict[@]}" "$corpus" "fuzz/corpus/${target}"
