#!/usr/bin/env bash
# /health load benchmark: tollwick and nginx (`return 200` of the same document) side by side on
# 127.0.0.1, loaded in interleaved rounds by wrk (HTTP/1.1 keep-alive) and h2load (h2c).
# See README.md. Every process started here is stopped by its pid on exit.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

DURATION=${DURATION:-8}        # seconds per load run
ROUNDS=${ROUNDS:-3}            # interleaved rounds (even rounds run nginx first)
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
H2=${H2:-1}                    # 0: skip the h2load runs
H2_STREAMS=${H2_STREAMS:-10}   # h2load -m: concurrent streams per connection
WARMUP=${WARMUP:-2}            # seconds of unrecorded load per server and tool
NGINX_WORKERS=${NGINX_WORKERS:-1}
BASE_PORT=${BASE_PORT:-28500}  # tollwick on +0, nginx on +1 (HTTP/1.1) and +2 (h2c)
TOLLWICK_BIN=${TOLLWICK_BIN:-}  # default: build build/release with scripts/build.sh
OUT_DIR=${OUT_DIR:-}

TW_PORT=$BASE_PORT
NGX_PORT=$((BASE_PORT + 1))
NGX_H2_PORT=$((BASE_PORT + 2))
BODY='{"service":"tollwick","status":"healthy","version":"0.1.0"}'

log() { printf '[bench] %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

for tool in nginx wrk curl awk sort; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
if [ "$H2" = 1 ]; then command -v h2load >/dev/null || die "h2load not found (package nghttp2-client)"; fi

if [ -z "$TOLLWICK_BIN" ]; then
    log "building tollwick (Release) in build/release"
    "$ROOT/scripts/build.sh" release --target tollwick >&2 || die "build failed"
    TOLLWICK_BIN="$ROOT/build/release/tollwick"
fi
[ -x "$TOLLWICK_BIN" ] || die "no tollwick binary at $TOLLWICK_BIN"

for port in $TW_PORT $NGX_PORT $NGX_H2_PORT; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then die "port $port is taken"; fi
done

RUN=$(mktemp -d -t tollwick-health.XXXXXX)
mkdir -p "$RUN/tmp"
[ -z "$OUT_DIR" ] && OUT_DIR="$RUN"
mkdir -p "$OUT_DIR"

PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
    sleep 0.3
    for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- start both servers
cat > "$RUN/tollwick.yaml" <<EOF
server:
  bind: "127.0.0.1:$TW_PORT"
logging:
  level: warn
EOF
sed -e "s|@NGINX_WORKERS@|$NGINX_WORKERS|" -e "s|@NGINX_PORT@|$NGX_PORT|" \
    -e "s|@NGINX_H2_PORT@|$NGX_H2_PORT|" -e "s|@BODY@|$BODY|g" \
    "$HERE/nginx.conf.in" > "$RUN/nginx.conf"

(cd "$RUN" && exec setsid "$TOLLWICK_BIN" --config "$RUN/tollwick.yaml" > "$RUN/tollwick.log" 2>&1) &
TW_PID=$!
PIDS+=("$TW_PID")
(cd "$RUN" && exec setsid nginx -p "$RUN" -c "$RUN/nginx.conf" > "$RUN/nginx.out" 2>&1) &
PIDS+=("$!")

wait_up() {
    for _ in $(seq 1 50); do
        curl -s -o /dev/null "$1" && return 0
        sleep 0.1
    done
    return 1
}
wait_up "http://127.0.0.1:$TW_PORT/health" || die "tollwick did not start: $(cat "$RUN/tollwick.log")"
wait_up "http://127.0.0.1:$NGX_PORT/health" || die "nginx did not start: $(cat "$RUN/nginx-error.log" 2>/dev/null)"

check() {
    local got
    got=$(curl -s $2 "$1") || die "no answer from $1"
    [ "$got" = "$BODY" ] || die "$1 answered '$got'"
}
check "http://127.0.0.1:$TW_PORT/health" ""
check "http://127.0.0.1:$NGX_PORT/health" ""
if [ "$H2" = 1 ]; then
    check "http://127.0.0.1:$TW_PORT/health" --http2-prior-knowledge
    check "http://127.0.0.1:$NGX_H2_PORT/health" --http2-prior-knowledge
fi

NGX_PIDS=$(pgrep -d' ' -f "nginx: (master|worker) process.*$RUN" ; pgrep -d' ' -P "$(cat "$RUN/nginx.pid")")
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() {  # utime + stime of the given pids, in clock ticks
    local total=0 p
    for p in "$@"; do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
    echo "$total"
}
TICK=$(getconf CLK_TCK)

sleep 0.5
IDLE_RSS=$(rss_kib "$TW_PID")
log "tollwick idle RSS: $IDLE_RSS KiB"

# ---------------------------------------------------------------- load runs
# to_ms <value with unit>: wrk prints 512.00us, 1.20ms, 1.05s
to_ms() { awk -v v="$1" 'BEGIN { u = v; sub(/[0-9.]+/, "", u); n = v + 0;
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; printf "%.3f", n }'; }

# run_load <tool> <server> <url> <out prefix>: prints "req/s p50 p99 cpu_us_per_req"
run_load() {
    local tool=$1 server=$2 url=$3 out=$4 pids ticks0 ticks1 reqs rps p50 p99
    if [ "$server" = tollwick ]; then pids=$TW_PID; else pids=$NGX_PIDS; fi
    ticks0=$(cpu_ticks $pids)
    if [ "$tool" = wrk ]; then
        wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$url" > "$out.txt" 2>&1
        rps=$(awk '/^Requests\/sec/ {print $2}' "$out.txt")
        reqs=$(awk '/requests in/ {print $1}' "$out.txt")
        p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out.txt")")
        p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out.txt")")
    else
        h2load -c"$CONNS" -t"$THREADS" -m"$H2_STREAMS" -D"$DURATION" --log-file="$out.log" \
            "$url" > "$out.txt" 2>&1
        rps=$(awk '/^finished in/ {print $4}' "$out.txt")
        reqs=$(awk '/^requests:/ {print $4}' "$out.txt")
        # The log holds one line per request: start, status, microseconds to the end.
        sort -n -k3,3 "$out.log" > "$out.sorted"
        local n
        n=$(wc -l < "$out.sorted")
        p50=$(awk -v n="$n" 'NR == int(n * 0.50) + 1 {printf "%.3f", $3 / 1000}' "$out.sorted")
        p99=$(awk -v n="$n" 'NR == int(n * 0.99) + 1 {printf "%.3f", $3 / 1000}' "$out.sorted")
        rm -f "$out.log" "$out.sorted"
    fi
    ticks1=$(cpu_ticks $pids)
    local cpu
    cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$TICK" -v n="${reqs:-0}" \
        'BEGIN { if (n > 0) printf "%.2f", t / hz * 1e6 / n; else print "nan" }')
    echo "${rps:-0} ${p50:-nan} ${p99:-nan} $cpu"
}

MAX_RSS=$IDLE_RSS
sample_rss() {  # background: the largest RSS of tollwick while it runs, into $RUN/rss.max
    local max=0 r
    while kill -0 "$TW_PID" 2>/dev/null; do
        r=$(rss_kib "$TW_PID")
        [ "${r:-0}" -gt "$max" ] && { max=$r; echo "$max" > "$RUN/rss.max"; }
        sleep 0.5
    done
}
sample_rss &
SAMPLER=$!
PIDS+=("$SAMPLER")

TOOLS="wrk"
[ "$H2" = 1 ] && TOOLS="wrk h2load"
url_of() {  # <tool> <server>
    if [ "$2" = tollwick ]; then echo "http://127.0.0.1:$TW_PORT/health"
    elif [ "$1" = h2load ]; then echo "http://127.0.0.1:$NGX_H2_PORT/health"
    else echo "http://127.0.0.1:$NGX_PORT/health"; fi
}

if [ "$WARMUP" -gt 0 ]; then
    log "warm-up: ${WARMUP}s per server and tool"
    for tool in $TOOLS; do for server in tollwick nginx; do
        if [ "$tool" = wrk ]; then wrk -t"$THREADS" -c"$CONNS" -d"${WARMUP}s" "$(url_of $tool $server)" > /dev/null 2>&1
        else h2load -c"$CONNS" -t"$THREADS" -m"$H2_STREAMS" -D"$WARMUP" "$(url_of $tool $server)" > /dev/null 2>&1; fi
    done; done
fi

RESULTS="$OUT_DIR/results.tsv"
printf 'round\ttool\tserver\treq_s\tp50_ms\tp99_ms\tcpu_us_per_req\n' > "$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
    order="tollwick nginx"
    [ $((round % 2)) = 0 ] && order="nginx tollwick"
    for tool in $TOOLS; do
        for server in $order; do
            log "round $round: $tool -> $server"
            read -r rps p50 p99 cpu < <(run_load "$tool" "$server" "$(url_of "$tool" "$server")" \
                "$OUT_DIR/r${round}-${tool}-${server}")
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$tool" "$server" "$rps" "$p50" "$p99" "$cpu" >> "$RESULTS"
        done
    done
done
sleep 1
LOADED_RSS=$(cat "$RUN/rss.max" 2>/dev/null || echo "$IDLE_RSS")
AFTER_RSS=$(rss_kib "$TW_PID")

# ---------------------------------------------------------------- summary
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
    if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
col() {  # <tool> <server> <column>
    awk -F'\t' -v t="$1" -v s="$2" -v c="$3" 'NR > 1 && $2 == t && $3 == s { print $c }' "$RESULTS"
}
{
    echo
    echo "tollwick vs nginx on /health: ${ROUNDS} interleaved rounds of ${DURATION}s, ${CONNS} connections, ${THREADS} load threads"
    echo "(medians over rounds; ratio = median of per-round req/s ratios tollwick/nginx; nginx: $NGINX_WORKERS worker(s); tollwick: one thread per CPU, $(nproc) CPUs)"
    printf '%-8s %-9s %10s %8s %8s %11s %7s\n' tool server "req/s" "p50 ms" "p99 ms" "cpu us/req" ratio
    for tool in $TOOLS; do
        ratio=$(awk -F'\t' -v t="$tool" 'NR > 1 && $2 == t { v[$1 "," $3] = $4; r[$1] = 1 }
            END { for (k in r) if (v[k ",nginx"] > 0) print v[k ",tollwick"] / v[k ",nginx"] }' "$RESULTS" | median)
        for server in tollwick nginx; do
            printf '%-8s %-9s %10.0f %8s %8s %11s %7s\n' "$tool" "$server" \
                "$(col "$tool" "$server" 4 | median)" "$(col "$tool" "$server" 5 | median)" \
                "$(col "$tool" "$server" 6 | median)" "$(col "$tool" "$server" 7 | median)" \
                "$([ "$server" = tollwick ] && printf '%.2fx' "$ratio" || echo -)"
        done
    done
    echo
    echo "tollwick RSS: idle $((IDLE_RSS / 1024)).$(( (IDLE_RSS % 1024) * 10 / 1024 )) MiB ($IDLE_RSS KiB), loaded max $((LOADED_RSS / 1024)).$(( (LOADED_RSS % 1024) * 10 / 1024 )) MiB ($LOADED_RSS KiB), after load $AFTER_RSS KiB"
    echo "raw results: $RESULTS"
} | tee "$OUT_DIR/summary.txt"
