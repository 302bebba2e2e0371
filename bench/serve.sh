#!/usr/bin/env bash
# vlmengine serve: ping round trips per second over the socket (one
# connection per request, as the web app makes them), beside a bare Unix
# socket echo served by python in the same run; then 20 concurrent runs of
# a stand-in agent with the time from request to first event.
#   bench/serve.sh [TREE] [SECONDS]   (build/release, 5 s per ping figure)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
engine=$(tree_program "$TREE" vlmengine)
secs=${2:-5}
work=$(mktemp -d /tmp/vlm-serve-bench.XXXXXX)
# Each step may fail (the engine already gone, its status 143): the folder
# goes in any case.
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
PATH="$REPO/tests/fixtures/run:$PATH" "$engine" serve --socket "$work/s.sock" --state "$work/state" \
  --adapters "$REPO/tests/fixtures/serve/adapters" --max-runs 64 2>"$work/serve.log" &
for _ in $(seq 100); do [ -S "$work/s.sock" ] && [ -s "$work/state/token" ] && break; sleep 0.05; done
python3 - "$work" "$secs" <<'PY'
import json, os, socket, sys, threading, time
work, secs = sys.argv[1], float(sys.argv[2])
token = open(os.path.join(work, "state/token")).read().strip()

def ask(path, line):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(line)
    out = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        out += d
    s.close()
    return out

def rate(path, line):
    n, end = 0, time.monotonic() + secs
    while time.monotonic() < end:
        ask(path, line)
        n += 1
    return n / secs

echo_path = os.path.join(work, "echo.sock")
srv = socket.socket(socket.AF_UNIX)
srv.bind(echo_path)
srv.listen(64)
def echo():
    while True:
        c, _ = srv.accept()
        data = b""
        while b"\n" not in data:
            d = c.recv(65536)
            if not d:
                break
            data += d
        c.sendall(b'{"type":"response","ok":true}\n')
        c.close()
threading.Thread(target=echo, daemon=True).start()

ping = (json.dumps({"token": token, "op": "ping"}) + "\n").encode()
ours = rate(os.path.join(work, "s.sock"), ping)
peer = rate(echo_path, ping)
print(f"{'ping round trips/s':32} {'vlmengine serve':>16} {'python echo':>14}")
print(f"{'one connection each':32} {ours:16.0f} {peer:14.0f}")

firsts, totals = [], []
def run(i):
    line = (json.dumps({"token": token, "op": "run", "adapter": "echo",
                        "request": {"prompt": "out:hello sleep:0.2 out:bye"}}) + "\n").encode()
    t0 = time.monotonic()
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(work, "s.sock"))
    s.sendall(line)
    first = None
    while True:
        d = s.recv(65536)
        if not d:
            break
        if first is None:
            first = time.monotonic() - t0
    firsts.append(first)
    totals.append(time.monotonic() - t0)
threads = [threading.Thread(target=run, args=(i,)) for i in range(20)]
for t in threads: t.start()
for t in threads: t.join()
firsts.sort(); totals.sort()
print(f"20 concurrent runs: first event median {firsts[10]*1000:.1f} ms, max {firsts[-1]*1000:.1f} ms; "
      f"whole run median {totals[10]*1000:.1f} ms (agent sleeps 200 ms)")
PY
# The machine's floor for a process per request (the engine forks one per
# connection): a bare C program's forks per second.
if [ -x "$TREE/bin/bench_fork_floor" ]; then
  read -r -a floor <<<"$("$TREE/bin/bench_fork_floor" 3)"
  echo "fork floor of this machine: ${floor[0]} forks/s (${floor[1]} us each, a bare C program, one at a time)"
else
  echo "fork floor: no $TREE/bin/bench_fork_floor (build the target bench_fork_floor)"
fi
