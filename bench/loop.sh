#!/usr/bin/env bash
# Agent loop latency, run by hand (not in CI). A real `vlmengine loop claude`
# serves a temporary site whose claude slot names a stand-in catalog tool.
# For RUNS requests it measures:
#   pickup: from the prompt file renamed into the queue folder to the tool's
#           start (the tool stamps the clock first thing);
#   line:   from the tool stamping a line just before printing it to the
#           line's bytes in the reply file (watched every millisecond).
# Each is printed as median and worst beside its target (600 ms, 100 ms).
#
#   bench/loop.sh [TREE]             # TREE: a built tree, build/release by default
#   VLMENGINE=/path/to/vlmengine RUNS=20 bench/loop.sh
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
RUNS=${RUNS:-12}
VLMENGINE=${VLMENGINE:-$(tree_program "$TREE" vlmengine)}
command -v python3 >/dev/null || { echo "loop.sh: needs python3" >&2; exit 1; }

WORK=$(mktemp -d)
LOOP_PID=
# Under set -e a failing step here would end the trap early: the killed
# loop's status (143) is expected, and the folder goes in any case.
cleanup() {
  if [ -n "$LOOP_PID" ]; then
    kill "$LOOP_PID" 2>/dev/null || true
    wait "$LOOP_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/queue" "$WORK/www/responses" "$WORK/data" "$WORK/projects" \
  "$WORK/home/.local/bin" "$WORK/adapters"
printf '{"projects_root": "%s"}\n' "$WORK/projects" >"$WORK/www/paths.json"
printf '{"primary": "benchtool"}\n' >"$WORK/data/supplier_slots.json"
printf '{"benchtool": {"binary": "benchtool"}}\n' >"$WORK/data/cli_catalog.json"
cat >"$WORK/home/.local/bin/benchtool" <<'EOF'
#!/bin/sh
date +%s%N >"$BENCH_DIR/started"
for i in 1 2 3 4 5; do
  sleep 0.1
  printf 'line %s %s\n' "$i" "$(date +%s%N)"
done
EOF
chmod 755 "$WORK/home/.local/bin/benchtool"

env HOME="$WORK/home" VELMORA_QUEUE_DIR="$WORK/www/queue" VELMORA_RESPONSE_DIR="$WORK/www/responses" \
  VELMORA_DATA_DIR="$WORK/data" VLMENGINE_ADAPTERS="$WORK/adapters" BENCH_DIR="$WORK" \
  HISTORY_CLI_NO_INDEX=1 "$VLMENGINE" loop claude >"$WORK/loop.log" 2>&1 &
LOOP_PID=$!

WORK="$WORK" RUNS="$RUNS" python3 - <<'EOF'
import json, os, random, statistics, time

work, runs = os.environ["WORK"], int(os.environ["RUNS"])
queue, replies = work + "/www/queue", work + "/www/responses"

def wait_for(cond, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.001)
    raise SystemExit("loop.sh: timed out; loop log:\n" + open(work + "/loop.log").read())

wait_for(lambda: "Watching:" in open(work + "/loop.log").read())
pickup, line = [], []
for n in range(runs):
    token = "b%03d" % n
    time.sleep(random.uniform(0, 0.6))  # a request arrives at any phase of the scan
    started = work + "/started"
    if os.path.exists(started):
        os.unlink(started)
    with open(queue + "/" + token + "_meta.json", "w") as f:
        json.dump({"project": "bench", "chat": "c%d" % n}, f)
    with open(work + "/p.tmp", "w") as f:
        f.write("measure %d\n" % n)
    dropped = time.time_ns()
    os.rename(work + "/p.tmp", queue + "/claude_prompt_" + token + ".txt")
    wait_for(lambda: os.path.exists(started) and os.path.getsize(started) > 0)
    pickup.append((int(open(started).read()) - dropped) / 1e6)
    out, seen = replies + "/" + token + ".out", 0
    while seen < 5:
        wait_for(lambda: os.path.exists(out) and open(out).read().count("\n") > seen)
        now = time.time_ns()
        lines = open(out).read().split("\n")
        for text in lines[seen:-1]:
            parts = text.split()
            if len(parts) == 3 and parts[0] == "line":
                line.append((now - int(parts[2])) / 1e6)
        seen = len(lines) - 1
    wait_for(lambda: os.path.exists(replies + "/" + token + ".done"))

def row(name, values, target):
    print("%-40s %10.1f %10.1f %10d" % (name, statistics.median(values), max(values), target))

print("%-40s %10s %10s %10s" % ("(ms)", "median", "worst", "target"))
row("prompt file dropped -> agent started", pickup, 600)
row("agent line printed -> bytes in reply", line, 100)
EOF
