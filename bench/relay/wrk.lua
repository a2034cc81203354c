-- POSTs the file named after "--" as a Messages request, and prints one machine-readable line:
-- "RESULT <requests> <req/s> <non-2xx or socket errors>".
local body
function init(args)
  local f = assert(io.open(args[1], "rb"))
  body = f:read("*a")
  f:close()
end
function request()
  return wrk.format("POST", nil, {
    ["Content-Type"] = "application/json",
    ["x-api-key"] = "sk-ant-bench",
    ["anthropic-version"] = "2023-06-01",
  }, body)
end
function done(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format("RESULT %d %.1f %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), errors))
end
