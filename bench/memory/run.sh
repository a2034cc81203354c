#!/usr/bin/env bash
# Is memory handed back after a load? For each load, a fresh tollwick (release build, the
# default configuration but for its addresses) is started, its idle RSS taken, the load run,
# and its RSS taken again AFTER seconds after the load ended; it passes when that is at most
# twice the idle figure + 16 MiB.
#   bench/memory/run.sh                          # every load
#   LOADS=big,conns bench/memory/run.sh          # some of them
# Loads: big (eight upstream answers of 1 GB at once, each cut at the 64 MiB
# server.upstream-max-body-bytes), conns (CONNS connections, each asking /health once, held
# until all are open, then closed), harness (the shared harness's json and sse loads,
# /work/shared/bench/bench.sh, one round each, against the running tollwick).
# Knobs (environment): LOADS (big,conns,harness), AFTER (30), LEVEL (info), CONNS (20000),
# BIG (8), BODY (1073741824), BASE_PORT (28800; the harness uses BASE_PORT..+30, tollwick
# BASE_PORT+40, the big upstream BASE_PORT+41), TOLLWICK_BIN (build/release/tollwick, built
# when missing), BENCH_SH, OUT_DIR. Every process started here is stopped by its pid.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
LOADS=${LOADS:-big,conns,harness}
AFTER=${AFTER:-30}
LEVEL=${LEVEL:-info}
CONNS=${CONNS:-20000}
BIG=${BIG:-8}
BODY=${BODY:-1073741824}
BASE_PORT=${BASE_PORT:-28800}
BENCH_SH=${BENCH_SH:-/work/shared/bench/bench.sh}
TW_PORT=$((BASE_PORT + 40))
BIG_PORT=$((BASE_PORT + 41))
TOLLWICK_BIN=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
OUT_DIR=${OUT_DIR:-$(mktemp -d -t tollwick-memory.XXXXXX)}
mkdir -p "$OUT_DIR"
ulimit -n "$(ulimit -Hn)"

log() { printf '[memory] %s\n' "$*" >&2; }
[ -x "$TOLLWICK_BIN" ] || "$ROOT/scripts/build.sh" release --target tollwick >&2 || exit 1

PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    PIDS=()
}
trap cleanup EXIT

kib() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }
wait_health() {
    for _ in $(seq 1 200); do
        curl -fs -o /dev/null "http://127.0.0.1:$TW_PORT/health" && return 0
        sleep 0.05
    done
    return 1
}

wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# start_tollwick UPSTREAM [MODEL_ENDPOINT]: starts it, sets TW
start_tollwick() {
    cat > "$OUT_DIR/tollwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$TW_PORT"
  upstream-url: "$1"
llm:
  endpoint: "${2:-$1/local/v1/chat/completions}"
logging:
  level: $LEVEL
YAML
    NO_COLOR=1 "$TOLLWICK_BIN" --config "$OUT_DIR/tollwick.yaml" > "$OUT_DIR/tollwick.$load.log" 2>&1 &
    TW=$!
    PIDS+=("$TW")
    wait_health || { log "tollwick did not start"; tail "$OUT_DIR/tollwick.$load.log" >&2; exit 1; }
}

# One chat request, so that the idle figure includes what the first request sets up.
warm() {
    curl -s -o /dev/null -H 'content-type: application/json' \
        --data-binary '{"model":"m","messages":[{"role":"user","content":"hello"}]}' \
        "http://127.0.0.1:$TW_PORT/v1/chat/completions"
}

printf 'load\tidle_kib\tpeak_kib\tend_kib\tafter_kib\tbound_kib\tresult\n' > "$OUT_DIR/memory.tsv"
status=0
IFS=, read -ra load_list <<< "$LOADS"
for load in "${load_list[@]}"; do
    case $load in
    big)
        python3 "$ROOT/bench/limits/big_upstream.py" "$BIG_PORT" "$BODY" chunked > "$OUT_DIR/big_upstream.log" 2>&1 &
        PIDS+=("$!")
        wait_port "$BIG_PORT" || { log "the big upstream did not start"; exit 1; }
        # No model: the keyword classifier sends "hello" to the upstream.
        start_tollwick "http://127.0.0.1:$BIG_PORT" "http://127.0.0.1:1/v1/chat/completions"
        idle=$(kib "$TW" VmRSS)
        log "big: $BIG answers of $BODY bytes at once"
        cpids=()
        for _ in $(seq 1 "$BIG"); do
            timeout 300 curl -s -o /dev/null -w '%{http_code}\n' -H 'content-type: application/json' \
                --data-binary '{"model":"m","messages":[{"role":"user","content":"hello"}]}' \
                "http://127.0.0.1:$TW_PORT/v1/chat/completions" >> "$OUT_DIR/big.codes" &
            cpids+=("$!")
        done
        wait "${cpids[@]}"
        log "big: answers $(sort "$OUT_DIR/big.codes" | uniq -c | tr '\n' ' ')"
        ;;
    conns)
        start_tollwick "http://127.0.0.1:1"
        idle=$(kib "$TW" VmRSS)
        log "conns: $CONNS connections"
        half=$((CONNS / 2))
        python3 "$HERE/connections.py" "$TW_PORT" "$half" > "$OUT_DIR/conns1.log" 2>&1 &
        c1=$!
        python3 "$HERE/connections.py" "$TW_PORT" "$((CONNS - half))" > "$OUT_DIR/conns2.log" 2>&1
        wait "$c1"
        log "conns: $(cat "$OUT_DIR/conns1.log" "$OUT_DIR/conns2.log" | tr '\n' ' ')"
        ;;
    harness)
        start_tollwick "http://127.0.0.1:$BASE_PORT"
        warm
        idle=$(kib "$TW" VmRSS)
        log "harness: json and sse, one round (about a minute)"
        BASE_PORT=$BASE_PORT TARGET_URL="http://127.0.0.1:$TW_PORT" TARGET_PID=$TW \
            TARGET_NAME=tollwick ONLY=tollwick MODES=json,sse ROUNDS=1 PORTKEY=0 \
            PROBE_ITERS=0 CURL_ITERS=0 OUT_DIR="$OUT_DIR/harness" \
            "$BENCH_SH" > "$OUT_DIR/harness.log" 2>&1 || log "harness failed: see $OUT_DIR/harness.log"
        ;;
    *) log "unknown load $load"; exit 2 ;;
    esac
    peak=$(kib "$TW" VmHWM)
    end=$(kib "$TW" VmRSS)
    sleep "$AFTER"
    after=$(kib "$TW" VmRSS)
    bound=$((2 * idle + 16 * 1024))
    result=pass
    [ "$after" -le "$bound" ] || { result=FAIL; status=1; }
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$load" "$idle" "$peak" "$end" "$after" "$bound" "$result" >> "$OUT_DIR/memory.tsv"
    log "$load: idle $idle KiB, peak $peak, at the end $end, after ${AFTER} s $after (bound $bound): $result"
    cleanup
done

echo "RSS of tollwick (MiB; after: ${AFTER} s after the load ended; bound: 2x idle + 16 MiB)"
echo "| load | idle | peak | at the end | after | bound | |"
echo "|---|---|---|---|---|---|---|"
tail -n +2 "$OUT_DIR/memory.tsv" | while IFS=$'\t' read -r l i p e a b r; do
    awk -v l="$l" -v i="$i" -v p="$p" -v e="$e" -v a="$a" -v b="$b" -v r="$r" \
        'BEGIN { printf "| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %s |\n", l, i/1024, p/1024, e/1024, a/1024, b/1024, r }'
done
log "raw data: $OUT_DIR"
exit $status
