-- wrk script of bench/mcp_load.sh: POSTs one JSON-RPC body (QV_BODY) to
-- /mcp with the bearer token (QV_TOKEN) over keep-alive connections and
-- prints "RESULT requests req/s p50_us p99_us".
wrk.method = "POST"
wrk.path = "/mcp"
wrk.body = os.getenv("QV_BODY")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("QV_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"

done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %.0f %.1f %.1f\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99)))
end
