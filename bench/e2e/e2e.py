#!/usr/bin/env python3
"""Helpers of bench/e2e/run.sh (standard library only).

  e2e.py payloads DIR SLOW_EVENTS
      writes the request bodies and the fake upstream's answers into DIR
  e2e.py render TEMPLATE OUTPUT NAME=VALUE ... [--ngx NAME=FILE ...]
      fills @NAME@ placeholders; --ngx puts a file's bytes in as an nginx double-quoted string
  e2e.py check NAME URL BODY_FILE EXPECT_FILE CONTENT_TYPE [HEADER ...]
      POSTs BODY_FILE, expects status 200, CONTENT_TYPE and a body equal to EXPECT_FILE byte
      for byte (after removing the chunked framing); prints "OK ..." or "FAIL ..."
  e2e.py probe --body FILE --expect FILE --iters N --out TSV --target NAME URL [HEADER ...] ...
      first-event latency: per iteration every target once (interleaved), one request at a time,
      each on a fresh connection; per request the time to the first response byte, to the first
      complete "data:" line of the body and to "data: [DONE]", from just before connect()
  e2e.py summary OUT_DIR
      tables (stdout and OUT_DIR/summary.md) from the files run.sh wrote
"""
import http.client
import json
import os
import re
import socket
import statistics
import sys
import time
from collections import defaultdict
from urllib.parse import urlsplit

MODEL = "gpt-4o-mini"
UPSTREAM_MODEL = "gpt-4o-mini-2024-07-18"
CHUNK_ID = "chatcmpl-e2e00000000000000000000001"


# ------------------------------------------------------------------------------ payloads
def request_body(stream, slow=False):
    user = "Explain what the function parse_url in src/http/url.cpp does, briefly."
    if slow:
        user += " [bench-slow]"
    return {
        "model": MODEL,
        "messages": [
            {"role": "system", "content": "You are a helpful coding assistant."},
            {"role": "user", "content": user},
        ],
        "temperature": 0,
        "max_tokens": 256,
        "stream": stream,
    }


def sse_event(delta, finish=None):
    chunk = {
        "id": CHUNK_ID, "object": "chat.completion.chunk", "created": 1700000000,
        "model": UPSTREAM_MODEL, "system_fingerprint": "fp_e2e0001",
        "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}],
    }
    return "data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n"


def sse_body(events):
    """`events` data events (a role chunk, tokens, a finish chunk), then data: [DONE]."""
    out = [sse_event({"role": "assistant", "content": "", "refusal": None})]
    out += [sse_event({"content": f"tok{i:02d} "}) for i in range(events - 2)]
    out.append(sse_event({}, "stop"))
    out.append("data: [DONE]\n\n")
    return "".join(out)


def cmd_payloads(argv):
    out, slow_events = argv[0], int(argv[1])
    if slow_events < 3:
        raise SystemExit("SLOW_EVENTS must be at least 3")
    compact = lambda v: json.dumps(v, separators=(",", ":"))
    files = {
        "request.json": compact(request_body(False)),
        "request_stream.json": compact(request_body(True)),
        "request_slow.json": compact(request_body(True, slow=True)),
        "chat.json": compact({
            "id": CHUNK_ID, "object": "chat.completion", "created": 1700000000,
            "model": UPSTREAM_MODEL, "system_fingerprint": "fp_e2e0001",
            "choices": [{"index": 0, "message": {
                "role": "assistant", "refusal": None,
                "content": "parse_url splits an http or https URL into scheme, host, port and "
                           "target, lower-cases the host and fills in the default port; a URL "
                           "it cannot parse is reported as an error instead of being guessed."},
                "logprobs": None, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 41, "completion_tokens": 44, "total_tokens": 85,
                      "prompt_tokens_details": {"cached_tokens": 0},
                      "completion_tokens_details": {"reasoning_tokens": 0}}}),
        "chat.sse": sse_body(50),
        "slow.sse": sse_body(slow_events),
        "local.json": compact({
            "id": "chatcmpl-local", "object": "chat.completion", "created": 1700000000,
            "model": "local-e2e",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": compact(
                {"intent": "EXPLORATION", "confidence": 0.95, "reasoning": "x"})},
                "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 250, "completion_tokens": 20, "total_tokens": 270}}),
    }
    for name, text in files.items():
        with open(os.path.join(out, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    return 0


# ------------------------------------------------------------------------------ render
def ngx_quote(text):
    if "$" in text:
        raise SystemExit("payload contains '$', which nginx would read as a variable")
    if len(text) > 4000:
        raise SystemExit("payload longer than one nginx token may be")
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + out.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t") + '"'


def cmd_render(argv):
    template, output = argv[0], argv[1]
    subs, ngx = {}, False
    for arg in argv[2:]:
        if arg == "--ngx":
            ngx = True
            continue
        name, _, value = arg.partition("=")
        if ngx:
            with open(value, encoding="utf-8") as f:
                value = ngx_quote(f.read())
        subs[name], ngx = value, False
    with open(template, encoding="utf-8") as f:
        text = f.read()

    def repl(m):
        if m.group(1) not in subs:
            raise SystemExit(f"{template}: no value for @{m.group(1)}@")
        return subs[m.group(1)]

    with open(output, "w", encoding="utf-8") as f:
        f.write(re.sub(r"@([A-Z][A-Z0-9_]*)@", repl, text))
    return 0


# ------------------------------------------------------------------------------ check
def headers_of(args):
    out = {}
    for h in args:
        k, _, v = h.partition(":")
        out[k.strip()] = v.strip()
    return out


def cmd_check(argv):
    name, url, body_file, expect_file, ctype = argv[:5]
    headers = headers_of(argv[5:])
    headers["Content-Type"] = "application/json"
    u = urlsplit(url)
    body = open(body_file, "rb").read()
    want = open(expect_file, "rb").read()
    try:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=15)
        conn.request("POST", u.path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()   # http.client removes a chunked framing
        conn.close()
    except (OSError, http.client.HTTPException) as e:
        print(f"FAIL {name}: {type(e).__name__}: {e}")
        return 1
    got_type = r.getheader("Content-Type", "")
    framing = "chunked" if "chunked" in (r.getheader("Transfer-Encoding") or "") else \
        f"length {r.getheader('Content-Length')}"
    if r.status != 200:
        print(f"FAIL {name}: status {r.status}: {data[:200]!r}")
        return 1
    if not got_type.startswith(ctype):
        print(f"FAIL {name}: content type {got_type!r}, expected {ctype!r}")
        return 1
    if data != want:
        i = next((k for k in range(min(len(data), len(want))) if data[k] != want[k]),
                 min(len(data), len(want)))
        print(f"FAIL {name}: body differs from the upstream's at byte {i} ({len(data)} vs "
              f"{len(want)} bytes): {data[max(0, i - 40):i + 40]!r}")
        return 1
    print(f"OK {name}: {len(data)} bytes, identical to the upstream's; {got_type}; {framing}")
    return 0


# ------------------------------------------------------------------------------ probe
def dechunk(raw):
    """The payload of a chunked body; None when the framing is broken or incomplete."""
    out, i = bytearray(), 0
    while True:
        j = raw.find(b"\r\n", i)
        if j < 0:
            return None
        try:
            size = int(raw[i:j].split(b";")[0], 16)
        except ValueError:
            return None
        if size == 0:
            return bytes(out)
        out += raw[j + 2:j + 2 + size]
        i = j + 2 + size + 2


def probe_one(url, headers, body, timeout):
    u = urlsplit(url)
    req = [f"POST {u.path} HTTP/1.1", f"Host: {u.hostname}:{u.port}", "Accept: text/event-stream",
           "Content-Type: application/json", f"Content-Length: {len(body)}", "Connection: close"]
    data = ("\r\n".join(req + headers) + "\r\n\r\n").encode() + body
    t0 = time.perf_counter()
    s = socket.create_connection((u.hostname, u.port), timeout=timeout)
    buf = bytearray()
    fb = ev1 = done = None
    head_end = -1
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            now = time.perf_counter()
            if not chunk:
                break
            if fb is None:
                fb = now
            buf += chunk
            if head_end < 0:
                head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                if ev1 is None:
                    i = buf.find(b"data:", head_end)
                    if i >= 0 and buf.find(b"\n", i) >= 0:
                        ev1 = now
                if done is None and buf.find(b"data: [DONE]", head_end) >= 0:
                    done = now
                    # read on until the end of the body (chunked: the last chunk), or close
                    if b"chunked" not in bytes(buf[:head_end]).lower() or buf.endswith(b"0\r\n\r\n"):
                        break
                elif done is not None and buf.endswith(b"0\r\n\r\n"):
                    break
    finally:
        s.close()
    head = bytes(buf[:head_end]) if head_end >= 0 else b""
    raw = bytes(buf[head_end + 4:]) if head_end >= 0 else b""
    payload = dechunk(raw) if b"transfer-encoding: chunked" in head.lower() else raw
    status = int(buf[9:12]) if buf[:5] == b"HTTP/" else 0
    ms = lambda t: (t - t0) * 1000.0 if t is not None else float("nan")
    return ms(fb), ms(ev1), ms(done), status, payload


def cmd_probe(argv):
    body_file = expect_file = out = None
    iters, timeout = 10, 10.0
    targets = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--body", "--expect", "--iters", "--out", "--timeout"):
            v = argv[i + 1]
            i += 2
            if a == "--body": body_file = v
            elif a == "--expect": expect_file = v
            elif a == "--iters": iters = int(v)
            elif a == "--timeout": timeout = float(v)
            else: out = v
        elif a == "--target":
            name, url = argv[i + 1], argv[i + 2]
            i += 3
            hdrs = []
            while i < len(argv) and not argv[i].startswith("--"):
                hdrs.append(argv[i])
                i += 1
            targets.append((name, url, hdrs))
        else:
            raise SystemExit(__doc__)
    body = open(body_file, "rb").read()
    want = open(expect_file, "rb").read()
    with open(out, "w") as f:
        f.write("iter\tname\tfirst_byte_ms\tfirst_event_ms\tdone_ms\tstatus\tbody_ok\n")
        for it in range(iters + 1):   # iteration 0 warms up (connection pools), not recorded
            for name, url, hdrs in targets:
                try:
                    fb, ev1, done, status, payload = probe_one(url, hdrs, body, timeout)
                    ok = int(payload == want)
                except OSError as e:
                    print(f"probe {name}: {type(e).__name__}: {e}", file=sys.stderr)
                    fb = ev1 = done = float("nan")
                    status, ok = 0, 0
                if it > 0:
                    f.write(f"{it}\t{name}\t{fb:.3f}\t{ev1:.3f}\t{done:.3f}\t{status}\t{ok}\n")
                    f.flush()
    return 0


# ------------------------------------------------------------------------------ summary
def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        rows = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def table(headers, rows):
    cells = [[str(c) for c in r] for r in rows]
    w = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]
    text = ["  ".join(h.ljust(w[i]) for i, h in enumerate(headers)),
            "  ".join("-" * x for x in w)]
    text += ["  ".join(c.ljust(w[i]) if i < 2 else c.rjust(w[i]) for i, c in enumerate(r)) for r in cells]
    md = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    md += ["| " + " | ".join(r) + " |" for r in cells]
    return "\n".join(text), "\n".join(md)


def med(xs):
    xs = [x for x in xs if x == x]
    return statistics.median(xs) if xs else float("nan")


def mib(kib):
    return f"{int(kib) / 1024:.1f}"


def cmd_summary(argv):
    out = argv[0]
    meta = {}
    if os.path.exists(os.path.join(out, "meta.env")):
        for line in open(os.path.join(out, "meta.env")):
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    text, md = [], []

    def section(title, headers, rows, note=None):
        t, m = table(headers, rows)
        text.extend(["", title, t] + ([note] if note else []))
        md.extend(["", "**" + title + "**", "", m] + (["", note] if note else []))

    for key in ("HEADER", "WARN_NOTE"):
        if meta.get(key):
            text.append(meta[key])
            md.append(meta[key] + "  ")
    verdicts = []

    # throughput
    tp = read_tsv(os.path.join(out, "throughput.tsv"))
    by = defaultdict(list)
    rounds = defaultdict(dict)     # (mode, round) -> name -> rps
    for r in tp:
        by[(r["name"], r["mode"])].append(r)
        rounds[(r["mode"], r["round"])][r["name"]] = float(r["rps"])

    def ratio(name, mode, ref="nginx"):
        v = [d[name] / d[ref] for (m, _), d in rounds.items() if m == mode and name in d and d.get(ref)]
        return med(v) if v else None, v

    names = ["direct", "nginx", "tollwick", "tollwick-info", "nginx-info"]
    rows = []
    for mode in ("json", "sse"):
        for n in names:
            rs = by.get((n, mode))
            if not rs:
                continue
            col = lambda k: med([float(x[k]) for x in rs if x[k] not in ("", "-")])
            rv, per = ratio(n, mode)
            if n.endswith("-info"):
                rv, per = ratio(n, mode, "nginx-info")
            errs = sum(int(x["errors"]) for x in rs)
            rss = [int(x["rss_max_kb"]) for x in rs if x["rss_max_kb"] not in ("", "-", "0")]
            rows.append([n, mode, f"{col('rps'):,.0f}", f"{col('p50_us') / 1000:.2f}",
                         f"{col('p99_us') / 1000:.2f}",
                         f"{rv:.2f}" if rv is not None else "-",
                         " ".join(f"{x:.2f}" for x in per) if len(per) > 1 else "-",
                         f"{col('cpu_us_per_req'):.1f}", mib(max(rss)) if rss else "-",
                         str(len(rs)), str(errs)])
    if rows:
        section("Throughput (wrk, keep-alive; medians over rounds; x nginx = median of the per-round "
                "req/s ratios to nginx in the same round; cpu = utime+stime of the target's "
                "processes per request)",
                ["target", "mode", "req/s", "p50 ms", "p99 ms", "x nginx", "per round", "cpu us/req",
                 "RSS max MiB", "runs", "errors"], rows,
                "tollwick-info: tollwick at log level info, one run, its ratio taken to the nginx "
                "run made right beside it (nginx-info).")
        for mode, target in (("sse", 1.0), ("json", 0.5)):
            rv, _ = ratio("tollwick", mode)
            if rv is not None:
                verdicts.append([f"{'streaming' if mode == 'sse' else 'non-streaming'} req/s vs nginx",
                                 f">= {target:.1f}x", f"{rv:.3f}x", "met" if rv >= target else "MISSED"])

    # first event
    pr = read_tsv(os.path.join(out, "probe.tsv"))
    if pr:
        pn = defaultdict(list)
        for r in pr:
            pn[r["name"]].append(r)
        by_iter = defaultdict(dict)
        for r in pr:
            if r["status"] == "200" and r["body_ok"] == "1":
                by_iter[r["iter"]][r["name"]] = float(r["first_event_ms"])
        rows = []
        for n in [x for x in names if x in pn]:
            rs = [r for r in pn[n] if r["status"] == "200" and r["body_ok"] == "1"]
            bad = len(pn[n]) - len(rs)
            f = lambda k: med([float(r[k]) for r in rs])
            diffs = [d[n] - d["nginx"] for d in by_iter.values() if n in d and "nginx" in d]
            ddir = [d[n] - d["direct"] for d in by_iter.values() if n in d and "direct" in d]
            ev = sorted(float(r["first_event_ms"]) for r in rs)
            p90 = ev[min(len(ev) - 1, round(0.9 * (len(ev) - 1)))] if ev else float("nan")
            rows.append([n, str(len(rs)), f"{f('first_byte_ms'):.3f}", f"{f('first_event_ms'):.3f}",
                         f"{p90:.3f}", f"{med(ddir):+.3f}" if ddir else "-",
                         f"{med(diffs):+.3f}" if diffs and n != "nginx" else "-",
                         f"{f('done_ms'):.1f}", str(bad)])
        section("First event against the slow upstream (one request at a time, fresh connection, "
                "targets interleaved; medians; 'vs' = median of the per-iteration differences)",
                ["target", "n", "first byte ms", "first event ms", "first event p90 ms",
                 "vs direct ms", "vs nginx ms", "[DONE] ms", "bad answers"], rows)
        diffs = [d["tollwick"] - d["nginx"] for d in by_iter.values() if "tollwick" in d and "nginx" in d]
        if diffs:
            verdicts.append(["first event vs nginx", "<= +0.100 ms", f"{med(diffs):+.3f} ms",
                             "met" if med(diffs) <= 0.1 else "MISSED"])

    # memory
    rss = read_tsv(os.path.join(out, "rss.tsv"))
    if rss:
        rows = [[r["name"], mib(r["idle_kb"]), mib(r["load_max_kb"]), mib(r["after_kb"])] for r in rss]
        section("tollwick resident memory (VmRSS)", ["process", "idle MiB", "max under load MiB",
                                                     "after load MiB"], rows)
        for r in rss:
            if r["name"] == "tollwick":
                v = int(r["load_max_kb"]) / 1024
                verdicts.append(["RSS under load", "<= 32 MiB", f"{v:.1f} MiB",
                                 "met" if v <= 32 else "MISSED"])

    # soak
    soak = read_tsv(os.path.join(out, "soak.tsv"))
    if soak:
        rows = [[r["segment"], f"{int(r['requests_total']):,}", f"{float(r['rps']):,.0f}",
                 mib(r["rss_end_kb"]), mib(r["rss_max_kb"]), r["errors"]] for r in soak]
        total = int(soak[-1]["requests_total"])
        # flat: the last third of the samples against the first third after warm-up
        loaded = soak[1:] or soak   # segment 0 is the reading before the first request
        k = max(1, len(loaded) // 3)
        early = med([int(r["rss_end_kb"]) for r in loaded[:k]])
        late = med([int(r["rss_end_kb"]) for r in loaded[-k:]])
        growth = (late - early) / 1024
        note = (f"{total:,} requests; RSS (median of the last {k} segments) - (median of the first {k}) "
                f"= {growth:+.2f} MiB; after the soak, idle: {mib(meta.get('SOAK_AFTER_KB', '0'))} MiB; "
                f"/stats counted {meta.get('SOAK_STATS', '?')} chat requests during the soak (wrk counts only "
                f"completed ones: the requests in flight when a segment stops are not in its total)")
        section("RSS soak: non-streaming requests through tollwick (wrk segments, RSS at the end "
                "of each segment)", ["segment", "requests so far", "req/s", "RSS MiB", "max in "
                                     "segment MiB", "errors"], rows, note)
        flat = abs(growth) <= 1.0
        verdicts.append([f"RSS flat over {total:,} requests", ">= 1,000,000, growth <= 1 MiB",
                         f"{growth:+.2f} MiB", "met" if flat and total >= 1_000_000 else "MISSED"])

    if verdicts:
        section("Targets", ["target", "wanted", "measured", "verdict"], verdicts)
    print("\n".join(text))
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    return 0


def main(argv):
    cmds = {"payloads": cmd_payloads, "render": cmd_render, "check": cmd_check,
            "probe": cmd_probe, "summary": cmd_summary}
    if len(argv) < 2 or argv[1] not in cmds:
        raise SystemExit(__doc__)
    return cmds[argv[1]](argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
