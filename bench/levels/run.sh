#!/usr/bin/env bash
# The default configuration against the quiet one: the shared proxy harness
# (/work/shared/bench/bench.sh, its README explains the load) run once with tollwick at log
# level info (the default) and once at warn, nginx and the fake upstream measured in the same
# runs, then one table with a row per level:
#
#   | configuration | json | json CPU per request | sse | /health | /health p99 | first event added |
#
# json, sse and /health are req/s as a multiple of nginx's (medians of the per-round ratios);
# the CPU is tollwick's (and nginx's) per json request; p99 is wrk's; "first event added" is
# the first SSE event through the proxy less the same through nothing (the slow-stream probe).
#   bench/levels/run.sh
#   LEVELS=info ROUNDS=2 bench/levels/run.sh
# Knobs (environment): LEVELS (info,warn, in that order), ROUNDS (3), DURATION (8),
# PROBE_ITERS (8), BASE_PORT (28400), TOLLWICK_BIN (build/release/tollwick, built when
# missing), BENCH_SH (/work/shared/bench/bench.sh), OUT_DIR (a fresh one). tollwick is started
# by bench/health/start-tollwick.sh, so TOLLWICK_WORKER_THREADS, TOLLWICK_CPU_AFFINITY and
# TOLLWICK_EXTRA_YAML apply.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BENCH_SH=${BENCH_SH:-/work/shared/bench/bench.sh}
LEVELS=${LEVELS:-info,warn}
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-8} PROBE_ITERS=${PROBE_ITERS:-8}
TOLLWICK_BIN=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
OUT_DIR=${OUT_DIR:-$(mktemp -d -t tollwick-levels.XXXXXX)}

log() { printf '[levels] %s\n' "$*" >&2; }
[ -x "$BENCH_SH" ] || { log "no harness at $BENCH_SH"; exit 1; }
if [ ! -x "$TOLLWICK_BIN" ]; then
    log "building tollwick (release)"
    "$ROOT/scripts/build.sh" release --target tollwick >&2
fi
export TOLLWICK_BIN
mkdir -p "$OUT_DIR"

IFS=, read -ra level_list <<< "$LEVELS"
for level in "${level_list[@]}"; do
    log "level $level: the harness (json, sse, /health, the streaming probe), about 5 minutes"
    # Three targets of three modes (the fake upstream has no /health) in every round: more
    # than the harness's default time budget.
    TARGET_CMD="$ROOT/bench/health/start-tollwick.sh {PORT} {UPSTREAM} {UPSTREAM}/local/v1/chat/completions $level" \
    TARGET_NAME="tw-$level" ONLY="direct,nginx,tw-$level" MODES=json,sse,health PORTKEY=0 \
    MAX_SECONDS=${MAX_SECONDS:-600} OUT_DIR="$OUT_DIR/$level" \
        "$BENCH_SH" > "$OUT_DIR/$level.log" 2>&1 \
        || { log "harness failed, see $OUT_DIR/$level.log"; exit 1; }
done

python3 - "$OUT_DIR" "${level_list[@]}" <<'PY'
import csv, os, re, statistics, sys

out, levels = sys.argv[1], sys.argv[2:]


def rows(level):
    with open(os.path.join(out, level, "throughput.tsv")) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def ratio(data, name, mode):
    """Median over rounds of name's req/s over nginx's in the same round."""
    per_round = {}
    for r in data:
        if r["mode"] == mode:
            per_round.setdefault(r["round"], {})[r["name"]] = float(r["rps"])
    vals = [d[name] / d["nginx"] for d in per_round.values() if name in d and d.get("nginx")]
    return statistics.median(vals) if vals else None


def median(data, name, mode, key, scale=1.0):
    vals = [float(r[key]) * scale for r in data
            if r["name"] == name and r["mode"] == mode and r[key] not in ("", "-")]
    return statistics.median(vals) if vals else None


def first_events(level):
    ev = {}
    path = os.path.join(out, level, "probe.txt")
    if os.path.exists(path):
        for line in open(path):
            if line.startswith("PROBE "):
                kv = dict(x.split("=", 1) for x in line.split()[1:])
                if kv.get("n", "0") != "0":
                    ev[kv["name"]] = float(kv["ev1_ms"])
    return ev


def fmt(v, pattern):
    return pattern.format(v) if v is not None else "-"


print("| configuration | json | json CPU per request | sse | /health | /health p99 | first event added |")
print("|---|---|---|---|---|---|---|")
cpu = {}
for level in levels:
    data = rows(level)
    me = f"tw-{level}"
    cpu[level] = median(data, me, "json", "cpu_us_per_req")
    ev = first_events(level)
    added = lambda n: ev[n] - ev["direct"] if n in ev and "direct" in ev else None
    print(f"| level {level}{' (default)' if level == 'info' else ''} "
          f"| {fmt(ratio(data, me, 'json'), '{:.2f}x')} "
          f"| {fmt(cpu[level], '{:.0f} us')} (nginx {fmt(median(data, 'nginx', 'json', 'cpu_us_per_req'), '{:.0f}')}) "
          f"| {fmt(ratio(data, me, 'sse'), '{:.2f}x')} "
          f"| {fmt(ratio(data, me, 'health'), '{:.2f}x')} "
          f"| {fmt(median(data, me, 'health', 'p99_us', 1e-3), '{:.1f} ms')} "
          f"(nginx {fmt(median(data, 'nginx', 'health', 'p99_us', 1e-3), '{:.1f}')}) "
          f"| {fmt(added(me), '{:+.2f} ms')} (nginx {fmt(added('nginx'), '{:+.2f}')}) |")
if cpu.get("info") and cpu.get("warn"):
    print(f"\njson CPU per request, info / warn: {cpu['info'] / cpu['warn']:.3f}")


def cpu_over_nginx(level):
    """Median over rounds of tollwick's json CPU per request over nginx's in the same round."""
    per_round = {}
    for r in rows(level):
        if r["mode"] == "json" and r["cpu_us_per_req"] not in ("", "-"):
            per_round.setdefault(r["round"], {})[r["name"]] = float(r["cpu_us_per_req"])
    vals = [d[f"tw-{level}"] / d["nginx"] for d in per_round.values()
            if f"tw-{level}" in d and d.get("nginx")]
    return statistics.median(vals) if vals else None


# The levels run one after the other, and a shared machine's speed drifts between runs (every
# process of a run slows alike): tollwick's CPU as a multiple of nginx's in the same round
# takes that out.
relative = {level: cpu_over_nginx(level) for level in levels}
if relative.get("info") and relative.get("warn"):
    print(f"the same, each as a multiple of nginx's in its round: "
          f"{relative['info']:.2f} / {relative['warn']:.2f} = "
          f"{relative['info'] / relative['warn']:.3f}")
for level in levels:
    meta = os.path.join(out, level, "meta.txt")
    if os.path.exists(meta):
        print(f"{level}: " + " ".join(open(meta).read().split()))
PY
log "raw data: $OUT_DIR (one harness run per level)"
