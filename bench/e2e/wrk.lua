-- wrk script of bench/e2e/run.sh: POSTs the file E2E_BODY_FILE as JSON with the headers in
-- E2E_HEADERS ("Name: value|Name2: value2") and prints one machine-readable RESULT line.
wrk.method = "POST"
local f = assert(io.open(assert(os.getenv("E2E_BODY_FILE"), "E2E_BODY_FILE not set"), "rb"))
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
for h in string.gmatch(os.getenv("E2E_HEADERS") or "", "[^|]+") do
  local k, v = h:match("^%s*([^:]+):%s*(.-)%s*$")
  if k then wrk.headers[k] = v end
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d max_us=%d bytes_per_req=%.0f " ..
    "errors=%d non2xx=%d\n",
    summary.requests, summary.requests / seconds, latency:percentile(50), latency:percentile(99),
    latency.max, summary.requests > 0 and summary.bytes / summary.requests or 0,
    e.connect + e.read + e.write + e.timeout + e.status, e.status))
end
