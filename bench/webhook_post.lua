-- wrk script for bench/serve_bench.py --wrk: each request posts a JSON message
-- ({"chat": "c<n mod 8>", "text": "message <n>"}) to the webhook; at the end
-- one line of figures, read by the bench:
--   wrk-figures p50_us p99_us requests seconds non2xx socket_errors
local n = 0

function request()
  n = n + 1
  local body = string.format('{"chat":"c%d","text":"message %d"}', n % 8, n)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk-figures %d %d %d %.6f %d %d\n", latency:percentile(50), latency:percentile(99),
                         summary.requests, summary.duration / 1e6, e.status,
                         e.connect + e.read + e.write + e.timeout))
end
