#!/usr/bin/env bash
# Starts tollwick (release build) in front of rapid_reset.py's fake model and upstream and runs
# the rapid-reset client against it. See README.md.
#   bench/limits/run_rapid_reset.sh [ROUNDS STREAMS RESET_MS MODEL_MS]
#   TOLLWICK_BIN=... MAX_CONCURRENT=64 bench/limits/run_rapid_reset.sh 40 50 2 200
#   STREAM=1 bench/limits/run_rapid_reset.sh 200 50 2     # streaming requests ("stream": true)
# Ports on 127.0.0.1: BASE_PORT (28710) tollwick, +1 the model, +2 the upstream.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BASE_PORT=${BASE_PORT:-28710}
# llm.max-concurrent-requests; "unset" leaves the key out (for a build that does not know it)
MAX_CONCURRENT=${MAX_CONCURRENT:-64}
TOLLWICK_BIN=${TOLLWICK_BIN:-}
die() { echo "ERROR: $*" >&2; exit 1; }
for port in $BASE_PORT $((BASE_PORT + 1)) $((BASE_PORT + 2)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then die "port $port is taken (set BASE_PORT)"; fi
done
if [ -z "$TOLLWICK_BIN" ]; then
    "$ROOT/scripts/build.sh" release >/dev/null || die "release build failed"
    TOLLWICK_BIN=$ROOT/build/release/tollwick
fi
WORK=$(mktemp -d -t tollwick-reset.XXXXXX)
cat > "$WORK/t.yaml" <<YAML
server:
  bind: "127.0.0.1:$BASE_PORT"
  upstream-url: "http://127.0.0.1:$((BASE_PORT + 2))"
llm:
  endpoint: "http://127.0.0.1:$((BASE_PORT + 1))/v1/chat/completions"
$([ "$MAX_CONCURRENT" = unset ] || echo "  max-concurrent-requests: $MAX_CONCURRENT")
logging:
  level: error
YAML
"$TOLLWICK_BIN" --config "$WORK/t.yaml" > "$WORK/tollwick.log" 2>&1 &
tw=$!
trap 'kill $tw 2>/dev/null; wait $tw 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$BASE_PORT") 2>/dev/null && break; sleep 0.05; done
echo "llm.max-concurrent-requests: $MAX_CONCURRENT, STREAM=${STREAM:-0}"
timeout 300 python3 "$HERE/rapid_reset.py" "$BASE_PORT" $((BASE_PORT + 1)) $((BASE_PORT + 2)) "$@"
