-- Prints one machine-readable line at the end of a wrk run, so bench/run.py reads exact
-- counts instead of wrk's rounded summary.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "VXBENCH requests=%d bytes=%d duration_us=%d p99_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.bytes, summary.duration, latency:percentile(99.0),
    e.connect, e.read, e.write, e.status, e.timeout))
end
