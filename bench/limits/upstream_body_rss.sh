#!/usr/bin/env bash
# An upstream that answers a non-streaming request with a 1 GB body (chunked, then declared):
# tollwick (release build) must answer 502 and its peak RSS must stay within 32 MiB + the
# body limit (server.upstream-max-body-bytes, 64 MiB by default). See README.md.
#   bench/limits/upstream_body_rss.sh
#   TOLLWICK_BIN=path/to/tollwick LIMIT=16777216 BODY=1073741824 bench/limits/upstream_body_rss.sh
# Listens on 127.0.0.1 only: BASE_PORT (28700) for the fake upstream, +1 for tollwick. Every
# process started here is stopped by its pid when the script ends.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BASE_PORT=${BASE_PORT:-28700}
BODY=${BODY:-1073741824}        # bytes the upstream sends (1 GB)
LIMIT=${LIMIT:-67108864}        # server.upstream-max-body-bytes
TOLLWICK_BIN=${TOLLWICK_BIN:-}
UP_PORT=$BASE_PORT
TW_PORT=$((BASE_PORT + 1))

die() { echo "ERROR: $*" >&2; exit 1; }
for tool in python3 curl timeout; do command -v "$tool" >/dev/null || die "$tool not found"; done
for port in $UP_PORT $TW_PORT; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then die "port $port is taken (set BASE_PORT)"; fi
done
if [ -z "$TOLLWICK_BIN" ]; then
    "$ROOT/scripts/build.sh" release >/dev/null || die "release build failed"
    TOLLWICK_BIN=$ROOT/build/release/tollwick
fi

WORK=$(mktemp -d -t tollwick-limits.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
kib() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }

body='{"model":"m","messages":[{"role":"user","content":"hello"}]}'
limit_mib=$(( LIMIT / 1048576 ))
bound_kib=$(( (32 + limit_mib) * 1024 ))
echo "body ${BODY} bytes, limit ${LIMIT} bytes: peak RSS must stay <= $((32 + limit_mib)) MiB"
status=0
for mode in chunked declared; do
    python3 "$HERE/big_upstream.py" "$UP_PORT" "$BODY" "$mode" > "$WORK/upstream.$mode.log" 2>&1 &
    up=$!; PIDS+=("$up")
    wait_port "$UP_PORT" || die "the fake upstream did not start"
    # The local model is not there: classification falls back to keywords, and "hello" is
    # forwarded to the upstream.
    cat > "$WORK/t.yaml" <<YAML
server:
  bind: "127.0.0.1:$TW_PORT"
  upstream-url: "http://127.0.0.1:$UP_PORT"
  upstream-max-body-bytes: $LIMIT
llm:
  endpoint: "http://127.0.0.1:1/v1/chat/completions"
logging:
  level: error
YAML
    "$TOLLWICK_BIN" --config "$WORK/t.yaml" > "$WORK/tollwick.$mode.log" 2>&1 &
    tw=$!; PIDS+=("$tw")
    wait_port "$TW_PORT" || die "tollwick did not start"
    idle=$(kib "$tw" VmRSS)
    start=$(date +%s.%N)
    code=$(timeout 120 curl -s -o "$WORK/answer" -w '%{http_code}' -H 'content-type: application/json' \
        --data-binary "$body" "http://127.0.0.1:$TW_PORT/v1/chat/completions")
    end=$(date +%s.%N)
    peak=$(kib "$tw" VmHWM)
    after=$(kib "$tw" VmRSS)
    sleep 0.5
    kill "$tw" "$up" 2>/dev/null; wait "$tw" "$up" 2>/dev/null
    PIDS=()
    printf '%-8s status %s in %.2f s; RSS idle %d KiB, peak %d KiB (%.1f MiB), after %d KiB; %s\n' \
        "$mode" "$code" "$(echo "$end - $start" | bc)" "$idle" "$peak" "$(echo "$peak / 1024" | bc -l)" \
        "$after" "$(tail -1 "$WORK/upstream.$mode.log")"
    echo "         answer: $(head -c 300 "$WORK/answer")"
    if [ "$code" != 502 ] || [ -z "$peak" ] || [ "$peak" -gt "$bound_kib" ]; then status=1; fi
done
[ $status = 0 ] && echo "PASS: every answer 502, peak RSS within $((32 + limit_mib)) MiB" || echo "FAIL"
exit $status
