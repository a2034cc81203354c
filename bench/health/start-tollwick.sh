#!/usr/bin/env bash
# Starts tollwick on 127.0.0.1:PORT with UPSTREAM as its upstream, for load harnesses that take
# a start command (e.g. TARGET_CMD of the shared proxy benchmark):
#   start-tollwick.sh PORT [UPSTREAM] [LOCAL_MODEL_ENDPOINT] [LOG_LEVEL]
# TOLLWICK_BIN picks the binary (default: build/release/tollwick). TOLLWICK_WORKER_THREADS and
# TOLLWICK_CPU_AFFINITY, when set, are its server.worker-threads and server.cpu-affinity.
# TOLLWICK_EXTRA_YAML, when set, is appended to the configuration (further top-level
# sections, e.g. "secrets:\n  mode: redact"). The process replaces this script (exec), so its
# pid is the caller's.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
port=${1:?usage: start-tollwick.sh PORT [UPSTREAM] [LOCAL_MODEL_ENDPOINT] [LOG_LEVEL]}
upstream=${2:-http://127.0.0.1:1}
endpoint=${3:-${upstream%/}/local/v1/chat/completions}
level=${4:-warn}
bin=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
config=$(mktemp -t tollwick-bench.XXXXXX.yaml)
cat > "$config" <<YAML
server:
  bind: "127.0.0.1:$port"
  upstream-url: "$upstream"
  worker-threads: ${TOLLWICK_WORKER_THREADS:-0}
  cpu-affinity: ${TOLLWICK_CPU_AFFINITY:-false}
llm:
  endpoint: "$endpoint"
logging:
  level: $level
YAML
if [ -n "${TOLLWICK_EXTRA_YAML:-}" ]; then printf '%s\n' "$TOLLWICK_EXTRA_YAML" >> "$config"; fi
exec "$bin" --config "$config"
