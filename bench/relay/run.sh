#!/usr/bin/env bash
# The relays under load, in two parts.
#
# 1. Through the shared proxy harness (bench.sh; its README explains the load and the probe):
#    tollwick relaying a streamed Messages request (/v1/messages) and a streamed Responses
#    request (/v1/responses) to the harness's fake upstream, beside nginx relaying the same
#    request to the same upstream in the same run; and the chat route's own stream
#    (/v1/chat/completions), whose RSS under load is the yardstick for the relays'. Each run
#    gives req/s against nginx, the first event added by each proxy (slow-stream probe) and
#    RSS under load.
# 2. The secret gate on a 200 KiB request shaped like a code assistant's (system blocks, twelve
#    tool schemas, a conversation of file reads and tool results; bench/relay/agent_body.py),
#    posted to /v1/messages with secrets.mode "off" and "redact", alternately, by wrk against
#    an nginx upstream that answers at once: req/s and CPU per request of each mode.
#
#   bench/relay/run.sh
# Knobs (environment): DURATION (8) and ROUNDS (3) per harness run; PAIRS (3) and
# GATE_SECONDS (8) for part 2; BENCH_SH (/work/shared/bench/bench.sh); TOLLWICK_BIN (default:
# build/release/tollwick, built when missing); OUT_DIR (a fresh one); PARTS ("1 2").
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BENCH_SH=${BENCH_SH:-/work/shared/bench/bench.sh}
export DURATION=${DURATION:-8} ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-3}
GATE_SECONDS=${GATE_SECONDS:-8}
PARTS=${PARTS:-1 2}
TOLLWICK_BIN=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
OUT_DIR=${OUT_DIR:-$(mktemp -d -t tollwick-relay-bench.XXXXXX)}
GATE_UP_PORT=${GATE_UP_PORT:-28700}
GATE_TW_PORT=$((GATE_UP_PORT + 1))

log() { printf '[relay] %s\n' "$*" >&2; }
[ -x "$BENCH_SH" ] || { log "no harness at $BENCH_SH"; exit 1; }
if [ ! -x "$TOLLWICK_BIN" ]; then
    log "building tollwick (release)"
    "$ROOT/scripts/build.sh" release --target tollwick >&2
fi
export TOLLWICK_BIN
mkdir -p "$OUT_DIR"

if [[ " $PARTS " == *" 1 "* ]]; then
    # The harness's fake upstream answers chat completions only: a copy of the harness whose
    # upstream answers /v1/messages and /v1/responses the same way, so that both proxies
    # relay the same body to the same handler and get the same answer.
    harness=$OUT_DIR/harness
    mkdir -p "$harness"
    cp -r "$(dirname "$BENCH_SH")/." "$harness/"
    sed -i 's#location = /v1/chat/completions {#location ~ ^/v1/(chat/completions|messages|responses)$ {#' \
        "$harness/conf/upstream-auto.conf.in"
    grep -q 'messages|responses' "$harness/conf/upstream-auto.conf.in" \
        || { log "the harness's upstream configuration changed: no chat completions location"; exit 1; }
    # The relays aimed at the harness's upstream; /v1/responses goes to server.upstream-url,
    # which start-tollwick.sh sets to it already.
    for path in /v1/messages /v1/responses /v1/chat/completions; do
        name=$(basename "$path")
        log "harness: $path"
        TOLLWICK_EXTRA_YAML=$(printf 'relay:\n  anthropic-url: "http://127.0.0.1:28400"\n') \
        TARGET_CMD="$ROOT/bench/health/start-tollwick.sh {PORT} {UPSTREAM}" \
        TARGET_NAME="$name" TARGET_CHAT_PATH="$path" ONLY="nginx,$name" MODES=sse PORTKEY=0 \
        OUT_DIR="$OUT_DIR/$name" "$harness/bench.sh" > "$OUT_DIR/$name.log" 2>&1 \
            || { log "harness failed, see $OUT_DIR/$name.log"; exit 1; }
    done
    python3 - "$OUT_DIR" <<'PY'
import csv, os, re, statistics, sys
out = sys.argv[1]
def rows(name):
    with open(os.path.join(out, name, "throughput.tsv")) as fh:
        return [r for r in csv.DictReader(fh, delimiter="\t") if r["mode"] == "sse"]
def probes(name):
    found = {}
    for line in open(os.path.join(out, name, "probe.txt")):
        fields = dict(re.findall(r"(\w+)=(\S+)", line))
        if "name" in fields and "ev1_ms" in fields:
            found[fields["name"]] = float(fields["ev1_ms"])
    return found
print("\nroute | req/s | x nginx (median of rounds) | first event added, ms (nginx) | RSS under load, MiB (nginx)")
print("---|---|---|---|---")
for name in ("messages", "responses", "completions"):
    t = rows(name)
    mine = {r["round"]: float(r["rps"]) for r in t if r["name"] == name}
    ngx = {r["round"]: float(r["rps"]) for r in t if r["name"] == "nginx"}
    ratio = statistics.median(mine[k] / ngx[k] for k in mine if k in ngx)
    rss = max(float(r["rss_max_kb"]) for r in t if r["name"] == name) / 1024
    rss_ngx = max(float(r["rss_max_kb"]) for r in t if r["name"] == "nginx") / 1024
    p = probes(name)
    added = p[name] - p["direct"]
    added_ngx = p["nginx"] - p["direct"]
    print(f"{name} | {statistics.median(mine.values()):.0f} | {ratio:.2f} | "
          f"{added:+.2f} ({added_ngx:+.2f}) | {rss:.1f} ({rss_ngx:.1f})")
PY
fi

if [[ " $PARTS " == *" 2 "* ]]; then
    python3 "$HERE/agent_body.py" > "$OUT_DIR/agent_body.json"
    log "agent body: $(wc -c < "$OUT_DIR/agent_body.json") bytes"
    sed "s/@PORT@/$GATE_UP_PORT/" "$HERE/upstream.conf.in" > "$OUT_DIR/upstream.conf"
    mkdir -p "$OUT_DIR/nginx"
    nginx -p "$OUT_DIR/nginx" -c "$OUT_DIR/upstream.conf" -g "pid $OUT_DIR/nginx/nginx.pid; error_log stderr;"
    trap 'kill "$(cat "$OUT_DIR/nginx/nginx.pid")" 2>/dev/null || true' EXIT
    echo "mode	round	rps	cpu_us_per_req" > "$OUT_DIR/gate.tsv"
    for ((pair = 1; pair <= PAIRS; pair++)); do
        order=(off redact)
        [ $((pair % 2)) = 0 ] && order=(redact off)
        for mode in "${order[@]}"; do
            TOLLWICK_EXTRA_YAML=$(printf 'relay:\n  anthropic-url: "http://127.0.0.1:%s"\nsecrets:\n  mode: "%s"\n' "$GATE_UP_PORT" "$mode") \
                setsid "$ROOT/bench/health/start-tollwick.sh" "$GATE_TW_PORT" "http://127.0.0.1:$GATE_UP_PORT" &
            pid=$!
            for _ in $(seq 50); do
                curl -s -o /dev/null "http://127.0.0.1:$GATE_TW_PORT/health" && break
                sleep 0.1
            done
            wrk -t2 -c16 -d2s -s "$HERE/wrk.lua" "http://127.0.0.1:$GATE_TW_PORT/v1/messages" \
                -- "$OUT_DIR/agent_body.json" > /dev/null
            before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
            result=$(wrk -t2 -c16 -d"${GATE_SECONDS}s" -s "$HERE/wrk.lua" \
                "http://127.0.0.1:$GATE_TW_PORT/v1/messages" -- "$OUT_DIR/agent_body.json" | grep '^RESULT')
            after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
            kill "$pid"; wait "$pid" 2>/dev/null || true
            requests=$(awk '{print $2}' <<<"$result")
            rps=$(awk '{print $3}' <<<"$result")
            ticks=$(getconf CLK_TCK)
            cpu=$(python3 -c "print(round(($after - $before) / $ticks * 1e6 / max($requests, 1), 1))")
            printf '%s\t%s\t%s\t%s\n' "$mode" "$pair" "$rps" "$cpu" >> "$OUT_DIR/gate.tsv"
            log "pair $pair, secrets.mode $mode: $rps req/s, $cpu us CPU per request"
        done
    done
    python3 - "$OUT_DIR/gate.tsv" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
med = {m: (statistics.median(float(r["rps"]) for r in rows if r["mode"] == m),
           statistics.median(float(r["cpu_us_per_req"]) for r in rows if r["mode"] == m))
       for m in ("off", "redact")}
print("\nsecrets.mode | req/s (median) | CPU us per request (median)")
print("---|---|---")
for m, (rps, cpu) in med.items():
    print(f"{m} | {rps:.0f} | {cpu:.1f}")
print(f"redact / off: req/s {med['redact'][0] / med['off'][0]:.3f}, CPU {med['redact'][1] / med['off'][1]:.3f}")
PY
fi
log "raw data in $OUT_DIR"
