#!/usr/bin/env bash
# End-to-end load benchmark of the chat completions route: the fake upstream directly, nginx as a
# reverse proxy in front of it, and tollwick in front of it, loaded in interleaved rounds by wrk;
# the first-event latency of a slow stream through each; tollwick's memory, and an RSS soak.
# See README.md. Everything listens on 127.0.0.1; every process started here runs in its own
# process group and is stopped by its pid on exit.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

DURATION=${DURATION:-8}                # seconds per load run
ROUNDS=${ROUNDS:-3}                    # interleaved rounds (even rounds run the list backwards)
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
WARMUP=${WARMUP:-2}                    # seconds of unrecorded load per proxy and mode first
BASE_PORT=${BASE_PORT:-28600}          # upstream +0, local model +1, nginx +2, tollwick +3 (+4 at info)
UP_WORKERS=${UP_WORKERS:-1}            # nginx workers of the fake upstream
PROXY_WORKERS=${PROXY_WORKERS:-1}      # nginx workers of the reverse proxy
PROBE_ITERS=${PROBE_ITERS:-30}         # slow-stream requests per target (after one warm-up each)
SLOW_EVENTS=${SLOW_EVENTS:-20}         # events of the slow stream ...
SLOW_INTERVAL_MS=${SLOW_INTERVAL_MS:-50}  # ... this far apart
INFO_RUN=${INFO_RUN:-1}                # 1: one more run of each mode with tollwick at log level info
SOAK_REQUESTS=${SOAK_REQUESTS:-1000000}  # non-streaming requests of the RSS soak (0: no soak)
SOAK_SEGMENT=${SOAK_SEGMENT:-10}       # seconds per soak segment (RSS is read after each)
SOAK_MAX_SECONDS=${SOAK_MAX_SECONDS:-600}  # the soak stops here even if the count is not reached
TOLLWICK_BIN=${TOLLWICK_BIN:-}         # default: scripts/build.sh release, build/release/tollwick
OUT_DIR=${OUT_DIR:-}
AUTH="Authorization: Bearer sk-e2e-bench"   # sent on every request, as a client would

UP_PORT=$BASE_PORT
LOCAL_PORT=$((BASE_PORT + 1))
PROXY_PORT=$((BASE_PORT + 2))
TW_PORT=$((BASE_PORT + 3))
TW_INFO_PORT=$((BASE_PORT + 4))
CHAT=/v1/chat/completions

T0=$(date +%s)
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
STAT0=$(head -1 /proc/stat)
log() { printf '[e2e %4ss] %s\n' "$(( $(date +%s) - T0 ))" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

for tool in nginx wrk python3 curl timeout setsid; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
MODULES=
for d in /usr/lib/nginx/modules /usr/share/nginx/modules; do
    [ -e "$d/ngx_http_lua_module.so" ] && { MODULES=$d; break; }
done
[ -n "$MODULES" ] || die "the nginx Lua module is missing (package libnginx-mod-http-lua)"

for port in $UP_PORT $LOCAL_PORT $PROXY_PORT $TW_PORT $TW_INFO_PORT; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        die "port $port is taken (set BASE_PORT to another range)"
    fi
done

if [ -z "$TOLLWICK_BIN" ]; then
    log "building tollwick (Release) in build/release"
    "$ROOT/scripts/build.sh" release --target tollwick >&2 || die "build failed"
    TOLLWICK_BIN="$ROOT/build/release/tollwick"
fi
[ -x "$TOLLWICK_BIN" ] || die "no tollwick binary at $TOLLWICK_BIN"

RUN=$(mktemp -d -t tollwick-e2e.XXXXXX)
mkdir -p "$RUN/tmp"
[ -z "$OUT_DIR" ] && OUT_DIR="$RUN/results"
mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)

# ---------------------------------------------------------------- processes
PIDS=()
cleanup() {
    local p i alive
    for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
    for i in 1 2 3 4 5 6 7 8 9 10; do
        alive=0
        for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.2
    done
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && kill -KILL -- "-$p" 2>/dev/null; done
    PIDS=()
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM

start_bg() {  # start_bg LOGFILE CMD ARGS...: its own session and process group; sets STARTED
    (cd "$RUN" && exec setsid "${@:2}" > "$1" 2>&1 < /dev/null) &
    STARTED=$!
    PIDS+=("$STARTED")
}
stop_pid() {  # stop one process group started by start_bg
    local p=$1 i
    kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null
    for i in $(seq 1 25); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$p" 2>/dev/null
    wait "$p" 2>/dev/null
    local keep=() q
    for q in "${PIDS[@]}"; do [ "$q" != "$p" ] && keep+=("$q"); done
    PIDS=("${keep[@]}")
}
wait_port() {  # wait_port PORT PID SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
tree() {  # a pid and its children (nginx: master and workers)
    echo "$1"
    ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() {  # utime + stime, in clock ticks, of the given pids (all threads of each)
    local p s=0 f
    for p in "$@"; do
        f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
        f=${f##*) }
        set -- $f
        s=$((s + ${12} + ${13}))
    done
    echo $s
}
TICK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- payloads, configurations
python3 "$HERE/e2e.py" payloads "$RUN" "$SLOW_EVENTS" || die "payloads"
LOAD_MODULES="load_module $MODULES/ngx_http_lua_module.so;"
[ -e "$MODULES/ndk_http_module.so" ] && LOAD_MODULES="load_module $MODULES/ndk_http_module.so; $LOAD_MODULES"
python3 "$HERE/e2e.py" render "$HERE/upstream.conf.in" "$RUN/upstream.conf" \
    "LOAD_MODULES=$LOAD_MODULES" UP_WORKERS="$UP_WORKERS" UP_PORT="$UP_PORT" LOCAL_PORT="$LOCAL_PORT" \
    SLOW_INTERVAL_MS="$SLOW_INTERVAL_MS" --ngx LOCAL_BODY="$RUN/local.json" || die "render upstream.conf"
python3 "$HERE/e2e.py" render "$HERE/proxy.conf.in" "$RUN/proxy.conf" \
    PROXY_WORKERS="$PROXY_WORKERS" UP_PORT="$UP_PORT" PROXY_PORT="$PROXY_PORT" || die "render proxy.conf"
tollwick_config() {  # tollwick_config FILE PORT LEVEL
    cat > "$1" <<EOF
server:
  bind: "127.0.0.1:$2"
  upstream-url: "http://127.0.0.1:$UP_PORT"
llm:
  endpoint: "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions"
logging:
  level: $3
EOF
}
tollwick_config "$RUN/tollwick.yaml" "$TW_PORT" warn
tollwick_config "$RUN/tollwick-info.yaml" "$TW_INFO_PORT" info
for c in upstream proxy; do
    nginx -t -q -p "$RUN/" -e "$RUN/$c-startup.log" -c "$c.conf" > "$RUN/$c-test.log" 2>&1 \
        || { cat "$RUN/$c-test.log" >&2; die "nginx -t failed for $c.conf"; }
done

# ---------------------------------------------------------------- start
start_bg "$RUN/upstream.out" nginx -p "$RUN/" -e "$RUN/upstream-startup.log" -c upstream.conf
UP_PID=$STARTED
wait_port "$UP_PORT" "$UP_PID" 10 || { cat "$RUN/upstream.out" "$RUN/upstream-error.log" >&2; die "fake upstream did not start"; }
start_bg "$RUN/proxy.out" nginx -p "$RUN/" -e "$RUN/proxy-startup.log" -c proxy.conf
PROXY_PID=$STARTED
wait_port "$PROXY_PORT" "$PROXY_PID" 10 || { cat "$RUN/proxy.out" "$RUN/proxy-error.log" >&2; die "nginx proxy did not start"; }
start_bg "$RUN/tollwick.log" "$TOLLWICK_BIN" --config "$RUN/tollwick.yaml"
TW_PID=$STARTED
wait_port "$TW_PORT" "$TW_PID" 10 || { cat "$RUN/tollwick.log" >&2; die "tollwick did not start"; }
log "fake upstream :$UP_PORT, fake local model :$LOCAL_PORT, nginx :$PROXY_PORT, tollwick :$TW_PORT (pid $TW_PID)"

declare -A URL PROCS
URL[direct]="http://127.0.0.1:$UP_PORT$CHAT"
URL[nginx]="http://127.0.0.1:$PROXY_PORT$CHAT"
URL[tollwick]="http://127.0.0.1:$TW_PORT$CHAT"
URL[nginx-info]=${URL[nginx]}
URL[tollwick-info]="http://127.0.0.1:$TW_INFO_PORT$CHAT"
PROCS[direct]=$(tree "$UP_PID" | tr '\n' ' ')
PROCS[nginx]=$(tree "$PROXY_PID" | tr '\n' ' ')
PROCS[nginx-info]=${PROCS[nginx]}
PROCS[tollwick]=$TW_PID
body_of() { case $1 in json) echo "$RUN/request.json" ;; sse) echo "$RUN/request_stream.json" ;; esac; }
expect_of() { case $1 in json) echo "$RUN/chat.json" ;; sse) echo "$RUN/chat.sse" ;; esac; }
ctype_of() { case $1 in json) echo application/json ;; sse) echo text/event-stream ;; esac; }

# ---------------------------------------------------------------- answers checked before any load
check_target() {  # check_target NAME: both modes and the slow stream, byte for byte
    local name=$1 mode res ok=0
    for mode in json sse slow; do
        if [ $mode = slow ]; then
            res=$(python3 "$HERE/e2e.py" check "$name/$mode" "${URL[$name]}" "$RUN/request_slow.json" \
                "$RUN/slow.sse" text/event-stream "$AUTH")
        else
            res=$(python3 "$HERE/e2e.py" check "$name/$mode" "${URL[$name]}" "$(body_of $mode)" \
                "$(expect_of $mode)" "$(ctype_of $mode)" "$AUTH")
        fi
        log "check $res"
        case $res in OK*) ;; *) ok=1 ;; esac
    done
    return $ok
}
for name in direct nginx tollwick; do check_target "$name" || die "$name answered wrongly: nothing loaded"; done
# The warn-level log stays empty unless something failed, e.g. the local model could not be
# used and the keyword classifier stepped in: then the requests measured would not be the ones
# meant (a model call, then the upstream call).
if [ -s "$RUN/tollwick.log" ]; then cat "$RUN/tollwick.log" >&2; die "tollwick logged warnings during the check"; fi

sleep 0.5
IDLE_KB=$(rss_kib "$TW_PID")
LOAD_MAX_KB=$IDLE_KB

# ---------------------------------------------------------------- load
TP="$OUT_DIR/throughput.tsv"
printf 'round\tname\tmode\trps\tp50_us\tp99_us\tmax_us\tbytes_per_req\trequests\terrors\tcpu_us_per_req\trss_max_kb\n' > "$TP"

run_load() {  # run_load ROUND NAME MODE SECONDS RECORD(0/1)
    local round=$1 name=$2 mode=$3 secs=$4 record=$5 out="$RUN/wrk.out" pids c0 c1 lp r rssmax=0
    pids=${PROCS[$name]}
    c0=$(cpu_ticks $pids)
    E2E_BODY_FILE=$(body_of "$mode") E2E_HEADERS="$AUTH" \
        timeout $((secs + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${secs}s" --timeout 10s \
        -s "$HERE/wrk.lua" "${URL[$name]}" > "$out" 2>&1 &
    lp=$!
    while kill -0 $lp 2>/dev/null; do
        if [[ $name == tollwick* ]]; then
            r=$(rss_kib $pids); [ "${r:-0}" -gt "$rssmax" ] && rssmax=$r
        fi
        sleep 0.5
    done
    wait $lp
    c1=$(cpu_ticks $pids)
    [ "$record" = 1 ] || return 0
    local line
    line=$(grep '^RESULT' "$out") || { log "$name/$mode: wrk gave no result: $(tail -3 "$out")"; return 0; }
    local W_requests W_rps W_p50_us W_p99_us W_max_us W_bytes_per_req W_errors W_non2xx
    eval "$(echo "${line#RESULT }" | tr ' ' '\n' | sed 's/^/W_/')"
    local cpu
    cpu=$(awk -v d=$((c1 - c0)) -v t="$TICK" -v n="$W_requests" 'BEGIN { printf "%.1f", (n > 0) ? d * 1e6 / t / n : 0 }')
    [ "$name" = tollwick ] && [ "$rssmax" -gt "$LOAD_MAX_KB" ] && LOAD_MAX_KB=$rssmax
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$name" "$mode" "$W_rps" "$W_p50_us" \
        "$W_p99_us" "$W_max_us" "$W_bytes_per_req" "$W_requests" "$W_errors" "$cpu" \
        "$([ $rssmax -gt 0 ] && echo $rssmax || echo -)" >> "$TP"
    log "r$round $name/$mode: $W_rps req/s p50=${W_p50_us}us p99=${W_p99_us}us cpu=${cpu}us/req errors=$W_errors$([ $rssmax -gt 0 ] && echo " rss=${rssmax}KiB")"
}

PLAN=()
for mode in json sse; do for name in direct nginx tollwick; do PLAN+=("$name $mode"); done; done
if [ "$WARMUP" -gt 0 ]; then
    log "warm-up: ${WARMUP}s per proxy and mode"
    for mode in json sse; do for name in nginx tollwick; do run_load 0 $name $mode "$WARMUP" 0; done; done
fi
log "plan: ${#PLAN[@]} runs x $ROUNDS rounds x ${DURATION}s"
for ((round = 1; round <= ROUNDS; round++)); do
    order=("${PLAN[@]}")
    if ((round % 2 == 0)); then
        order=(); for ((i = ${#PLAN[@]} - 1; i >= 0; i--)); do order+=("${PLAN[$i]}"); done
    fi
    for entry in "${order[@]}"; do
        set -- $entry
        run_load "$round" "$1" "$2" "$DURATION" 1
    done
done

# ---------------------------------------------------------------- one run at log level info
INFO_NOTE=
if [ "$INFO_RUN" = 1 ]; then
    start_bg "$RUN/tollwick-info.log" "$TOLLWICK_BIN" --config "$RUN/tollwick-info.yaml"
    TWI_PID=$STARTED
    PROCS[tollwick-info]=$TWI_PID
    wait_port "$TW_INFO_PORT" "$TWI_PID" 10 || { cat "$RUN/tollwick-info.log" >&2; die "tollwick (info) did not start"; }
    check_target tollwick-info || die "tollwick (info) answered wrongly"
    for mode in json sse; do run_load 0 tollwick-info $mode "$WARMUP" 0; done
    lines0=$(wc -l < "$RUN/tollwick-info.log")
    for mode in json sse; do
        run_load info tollwick-info $mode "$DURATION" 1
        run_load info nginx-info $mode "$DURATION" 1
    done
    INFO_NOTE="info log: $(( $(wc -l < "$RUN/tollwick-info.log") - lines0 )) lines, $(( $(stat -c %s "$RUN/tollwick-info.log") / 1024 )) KiB in all; routes: $(grep -o 'Route: [a-z_]*' "$RUN/tollwick-info.log" | sort | uniq -c | sed -E 's/^ +//' | tr '\n' ';')"
    log "$INFO_NOTE"
    stop_pid "$TWI_PID"
    # The info log runs to tens of MiB: keep its end only.
    tail -n 200 "$RUN/tollwick-info.log" > "$OUT_DIR/tollwick-info.tail.log"
    rm -f "$RUN/tollwick-info.log"
fi

# ---------------------------------------------------------------- first event against the slow upstream
log "first-event probe: $PROBE_ITERS iterations x 3 targets, $SLOW_EVENTS events ${SLOW_INTERVAL_MS} ms apart"
sleep 1
timeout $(( (PROBE_ITERS + 1) * 3 * (SLOW_EVENTS * SLOW_INTERVAL_MS / 1000 + 3) )) \
    python3 "$HERE/e2e.py" probe --body "$RUN/request_slow.json" --expect "$RUN/slow.sse" \
    --iters "$PROBE_ITERS" --out "$OUT_DIR/probe.tsv" \
    --target direct "${URL[direct]}" "$AUTH" --target nginx "${URL[nginx]}" "$AUTH" \
    --target tollwick "${URL[tollwick]}" "$AUTH" || log "the probe failed"

sleep 1
AFTER_KB=$(rss_kib "$TW_PID")
printf 'name\tidle_kb\tload_max_kb\tafter_kb\n%s\t%s\t%s\t%s\n' tollwick "$IDLE_KB" "$LOAD_MAX_KB" "$AFTER_KB" > "$OUT_DIR/rss.tsv"

# ---------------------------------------------------------------- RSS soak
SOAK_AFTER_KB=0 SOAK_STATS=
if [ "$SOAK_REQUESTS" -gt 0 ]; then
    log "RSS soak: $SOAK_REQUESTS non-streaming requests through tollwick, ${SOAK_SEGMENT}s segments (at most ${SOAK_MAX_SECONDS}s)"
    SOAK="$OUT_DIR/soak.tsv"
    printf 'segment\trequests_total\trps\trss_end_kb\trss_max_kb\terrors\n' > "$SOAK"
    printf '0\t0\t0\t%s\t%s\t0\n' "$(rss_kib "$TW_PID")" "$(rss_kib "$TW_PID")" >> "$SOAK"
    stats_of() { curl -s "http://127.0.0.1:$TW_PORT/stats" | grep -o '"requests_processed":[0-9]*' | cut -d: -f2; }
    SOAK_STATS0=$(stats_of)
    total=0 seg=0 soak_start=$(date +%s)
    while [ "$total" -lt "$SOAK_REQUESTS" ] && [ $(( $(date +%s) - soak_start )) -lt "$SOAK_MAX_SECONDS" ]; do
        seg=$((seg + 1))
        E2E_BODY_FILE="$RUN/request.json" E2E_HEADERS="$AUTH" \
            timeout $((SOAK_SEGMENT + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${SOAK_SEGMENT}s" --timeout 10s \
            -s "$HERE/wrk.lua" "${URL[tollwick]}" > "$RUN/soak.out" 2>&1 &
        lp=$! rmax=0
        while kill -0 $lp 2>/dev/null; do
            r=$(rss_kib "$TW_PID"); [ "${r:-0}" -gt "$rmax" ] && rmax=$r
            sleep 0.5
        done
        wait $lp
        line=$(grep '^RESULT' "$RUN/soak.out") || die "soak: wrk gave no result: $(tail -3 "$RUN/soak.out")"
        eval "$(echo "${line#RESULT }" | tr ' ' '\n' | sed 's/^/W_/')"
        total=$((total + W_requests))
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$seg" "$total" "$W_rps" "$(rss_kib "$TW_PID")" "$rmax" "$W_errors" >> "$SOAK"
        log "soak segment $seg: $total requests, $W_rps req/s, RSS $(rss_kib "$TW_PID") KiB (max $rmax), errors $W_errors"
    done
    sleep 1
    SOAK_AFTER_KB=$(rss_kib "$TW_PID")
    SOAK_STATS=$(( $(stats_of) - SOAK_STATS0 ))
fi
kill -0 "$TW_PID" 2>/dev/null || die "tollwick is gone: $(tail -5 "$RUN/tollwick.log")"
WARN_NOTE=
if [ -s "$RUN/tollwick.log" ]; then   # lines counted by message, timestamps and threads left out
    WARN_NOTE="tollwick at warn logged $(wc -l < "$RUN/tollwick.log") lines during the load: $(sed -E \
        -e 's/\x1b\[[0-9;]*m//g' -e 's/^[^ ]+ +[A-Z]+ +ThreadId\([0-9]+\) +//' "$RUN/tollwick.log" \
        | sort | uniq -c | sort -rn | head -5 | sed -E 's/^ +//' | tr '\n' ';')"
    log "$WARN_NOTE"
fi

# ---------------------------------------------------------------- summary
{
    idle=$(printf '%s\n%s\n' "$STAT0" "$(head -1 /proc/stat)" | awk '{t = 0; for (i = 2; i <= NF; i++) t += $i; T[NR] = t; I[NR] = $5 + $6}
        END {if (T[2] > T[1]) printf "%.1f%%", 100 * (I[2] - I[1]) / (T[2] - T[1])}')
    echo "HEADER=wrk -t$THREADS -c$CONNS -d${DURATION}s, $ROUNDS interleaved rounds; $(nproc) CPUs, load average at start $LOAD0, CPU idle over the run $idle; nginx workers: upstream $UP_WORKERS, proxy $PROXY_WORKERS; $("$TOLLWICK_BIN" --version 2>/dev/null | head -1); ${INFO_NOTE}"
    echo "WARN_NOTE=$WARN_NOTE"
    echo "SOAK_AFTER_KB=$SOAK_AFTER_KB"
    echo "SOAK_STATS=$SOAK_STATS"
} > "$OUT_DIR/meta.env"
cp "$RUN"/*.conf "$RUN"/*.yaml "$RUN"/tollwick.log "$OUT_DIR/" 2>/dev/null
echo
python3 "$HERE/e2e.py" summary "$OUT_DIR"
echo
log "raw data in $OUT_DIR (throughput.tsv, probe.tsv, rss.tsv, soak.tsv, summary.md); total $(( $(date +%s) - T0 ))s"
