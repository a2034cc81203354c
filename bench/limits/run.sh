#!/usr/bin/env bash
# tollwick against one client that holds IDLE kept-alive connections and SLOW request heads
# (bench/limits/hold.py), with /health probed from a new connection beside it:
#   bench/limits/run.sh                       # builds build/release first when it is missing
#   TOLLWICK_BIN=path/to/tollwick IDLE=20000 SLOW=2000 bench/limits/run.sh
# Knobs (environment): IDLE (20000), SLOW (2000), DRIP (5: seconds between two bytes of a slow
# head), RAMP (4000 connections opened per second), SETTLE (30 s after the ramp for the
# timeouts to run), MEASURE (30 s of figures after that), PROBE_MS (50), RECONNECT (0: each
# connection is opened once; N: what the server closed is reopened N seconds later), and
# tollwick's limits: MAX_CONNECTIONS (10000), HEADER_SECS (10), IDLE_SECS (15), PORT (28600).
# The connections are held by HOLDERS processes (2), the work split evenly, so that none needs
# more descriptors than the hard open-file limit (20,000 here, which only a privileged process
# may raise); the first one probes. The open-file limit is raised to the hard limit.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PORT=${PORT:-28600}
BIN=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
OUT_DIR=${OUT_DIR:-$(mktemp -d -t tollwick-limits.XXXXXX)}
[ -x "$BIN" ] || "$ROOT/scripts/build.sh" release
ulimit -n "$(ulimit -Hn)"
if ss -ltn "sport = :$PORT" | grep -q LISTEN; then
  echo "port $PORT is taken" >&2
  exit 1
fi

config=$OUT_DIR/tollwick.yaml
cat > "$config" <<YAML
server:
  bind: "127.0.0.1:$PORT"
  upstream-url: "http://127.0.0.1:1"
  header-timeout-secs: ${HEADER_SECS:-10}
  idle-timeout-secs: ${IDLE_SECS:-15}
  body-timeout-secs: 10
  send-timeout-secs: 10
  max-connections: ${MAX_CONNECTIONS:-10000}
llm:
  endpoint: "http://127.0.0.1:1/v1/chat/completions"
logging:
  level: warn
YAML
NO_COLOR=1 "$BIN" --config "$config" > "$OUT_DIR/tollwick.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/health" > /dev/null && break
  sleep 0.1
done

holders=${HOLDERS:-2}
idle=${IDLE:-20000}
slow=${SLOW:-2000}
pids=()
for i in $(seq 2 "$holders"); do
  IDLE=$((idle / holders)) SLOW=$((slow / holders)) PROBE=0 RAMP=$((${RAMP:-4000} / holders)) \
    python3 "$ROOT/bench/limits/hold.py" "$PORT" > "$OUT_DIR/holder$i.json" &
  pids+=($!)
done
IDLE=$((idle - idle / holders * (holders - 1))) SLOW=$((slow - slow / holders * (holders - 1))) \
  RAMP=$((${RAMP:-4000} / holders)) python3 "$ROOT/bench/limits/hold.py" "$PORT" |
  tee "$OUT_DIR/result.json"
for p in "${pids[@]}"; do wait "$p"; done
cat "$OUT_DIR"/holder*.json 2>/dev/null || true
echo "tollwick: VmRSS $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")," \
  "open descriptors $(ls "/proc/$pid/fd" | wc -l)," \
  "refusal lines in its log: $(grep -c 'connection limit of' "$OUT_DIR/tollwick.log" || true)"
echo "raw output in $OUT_DIR"
