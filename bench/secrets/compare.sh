#!/usr/bin/env bash
# The secret gate under load: the shared proxy harness (bench.sh; its README explains the
# load) run against tollwick with secrets.mode "off", then "redact", alternately, and the json
# and sse req/s of the two side by side. Only tollwick is loaded (ONLY), without the streaming
# probe; every run starts its own tollwick through bench/health/start-tollwick.sh.
#   bench/secrets/compare.sh
# Knobs (environment): PAIRS (2) runs of each mode, the order alternating (off first in odd
# pairs); DURATION (8) and ROUNDS (2) per harness run; BENCH_SH (/work/shared/bench/bench.sh);
# TOLLWICK_BIN (default: build/release/tollwick, built when missing); OUT_DIR (a fresh one).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BENCH_SH=${BENCH_SH:-/work/shared/bench/bench.sh}
PAIRS=${PAIRS:-2}
export DURATION=${DURATION:-8} ROUNDS=${ROUNDS:-2}
TOLLWICK_BIN=${TOLLWICK_BIN:-$ROOT/build/release/tollwick}
OUT_DIR=${OUT_DIR:-$(mktemp -d -t tollwick-secrets-compare.XXXXXX)}

log() { printf '[compare] %s\n' "$*" >&2; }
[ -x "$BENCH_SH" ] || { log "no harness at $BENCH_SH"; exit 1; }
if [ ! -x "$TOLLWICK_BIN" ]; then
    log "building tollwick (release)"
    "$ROOT/scripts/build.sh" release --target tollwick >&2
fi
export TOLLWICK_BIN
mkdir -p "$OUT_DIR"

for ((pair = 1; pair <= PAIRS; pair++)); do
    order=(off redact)
    [ $((pair % 2)) = 0 ] && order=(redact off)
    for mode in "${order[@]}"; do
        log "pair $pair: secrets.mode $mode"
        TOLLWICK_EXTRA_YAML=$(printf 'secrets:\n  mode: "%s"' "$mode") \
        TARGET_CMD="$ROOT/bench/health/start-tollwick.sh {PORT} {UPSTREAM}" \
        TARGET_NAME="mode-$mode" ONLY="mode-$mode" MODES=json,sse PORTKEY=0 \
        PROBE_ITERS=0 CURL_ITERS=0 OUT_DIR="$OUT_DIR/$pair-$mode" \
            "$BENCH_SH" > "$OUT_DIR/$pair-$mode.log" 2>&1 \
            || { log "harness failed, see $OUT_DIR/$pair-$mode.log"; exit 1; }
    done
done

# Medians over every recorded run of each mode; the ratio of the medians.
python3 - "$OUT_DIR" <<'PY'
import csv, glob, os, statistics, sys
out = sys.argv[1]
rps = {}
for path in glob.glob(os.path.join(out, "*-*", "throughput.tsv")):
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["name"].startswith("mode-"):
                rps.setdefault((row["name"][5:], row["mode"]), []).append(float(row["rps"]))
print("secrets.mode | json req/s | sse req/s")
print("---|---|---")
med = {k: statistics.median(v) for k, v in rps.items()}
for mode in ("off", "redact"):
    print(f"{mode} | {med.get((mode, 'json'), 0):.0f} | {med.get((mode, 'sse'), 0):.0f}")
for kind in ("json", "sse"):
    off, red = med.get(("off", kind)), med.get(("redact", kind))
    if off and red:
        print(f"{kind}: redact / off = {red / off:.3f} (runs: off {len(rps[('off', kind)])}, "
              f"redact {len(rps[('redact', kind)])})")
PY
log "raw data: $OUT_DIR"
