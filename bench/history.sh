#!/usr/bin/env bash
# Chat history benchmark, run by hand (not in CI). For index sizes of 10k,
# 100k and 500k rows (ROWS) it fills a fresh .chat_index.db with the rows of
# other chats (sqlite3, same table), keeps one 20-turn chat of its own, and
# prints the median wall time of RUNS `history build` and `history append`
# calls, and of one per-chat row count (what every sync starts with). The
# `chat` column is UNINDEXED, so every per-chat statement scans the whole
# table: the count column shows how that grows with the rows of other chats.
# Then a rebuild of a 2,000-turn chat into an empty index, and the lenient
# reader (index off) on hostile files of 256 KiB and 1 MiB: linear means
# about 4x between the two.
#
#   bench/history.sh [TREE]         # TREE: a built tree, build/release by default
#   VLMENGINE=/path/to/vlmengine RUNS=9 ROWS="10000 100000" bench/history.sh
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
RUNS=${RUNS:-7}
ROWS=${ROWS:-"10000 100000 500000"}
VLMENGINE=${VLMENGINE:-$(tree_program "$TREE" vlmengine)}
command -v sqlite3 >/dev/null || { echo "history.sh: needs the sqlite3 tool" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unset HISTORY_CLI_NO_INDEX VELMORA_HISTORY MAX_HISTORY
export VLMENGINE_ADAPTERS="$WORK/no-adapters"

now_ns() { date +%s%N; }

# Median in milliseconds of the given nanosecond figures.
median_ms() {
  printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1e6}'
}

# Wall time of one command, in nanoseconds.
time_ns() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 || true
  t1=$(now_ns)
  echo $((t1 - t0))
}

append() {
  "$VLMENGINE" history append --chat "$1" --user-file "$WORK/u.txt" \
    --agent-file "$WORK/a.txt" --agent claude --agent-uc CLAUDE
}
build() {
  printf 'what did we decide about the deploy script for staging' |
    "$VLMENGINE" history build --chat "$1" --agent CLAUDE
}
count() { sqlite3 "$1" "select count(*) from ex where chat = '$2'"; }

echo "deploy script fails on staging with exit code 137" >"$WORK/u.txt"
echo "The staging deploy needs more memory; raise the limit in the unit file." >"$WORK/a.txt"

s=()
for _ in $(seq "$RUNS"); do s+=("$(time_ns sh -c "printf ok | '$VLMENGINE' history needs")"); done
echo "engine start and exit (history needs, no files): $(median_ms "${s[@]}") ms"
echo "index rows of other chats all share the prompt's word 'staging' (worst case for MATCH)"
echo
printf '%-10s %12s %12s %14s\n' "rows" "build ms" "append ms" "chat count ms"
for rows in $ROWS; do
  d="$WORK/idx$rows"
  mkdir -p "$d/p"
  chat="$d/p/c.json"
  for _ in $(seq 10); do append "$chat" >/dev/null; done
  sqlite3 "$d/.chat_index.db" "
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $rows)
    INSERT INTO ex(chat,id,role,agent,ts,body)
    SELECT '$d/other/c' || (x / 2000) || '.json', x % 2000,
           CASE x % 2 WHEN 1 THEN 'user' ELSE 'agent' END, '', '2024-05-01T00:00:00Z',
           'word' || (x % 977) || ' topic' || (x % 131) || ' deploy' || (x % 17) || ' staging notes'
    FROM n;"
  total=$(sqlite3 "$d/.chat_index.db" "select count(*) from ex")
  b=() a=() c=()
  for _ in $(seq "$RUNS"); do
    b+=("$(time_ns build "$chat")")
    a+=("$(time_ns append "$chat")")
    c+=("$(time_ns count "$d/.chat_index.db" "$chat")")
  done
  printf '%-10s %12s %12s %14s\n' "$total" "$(median_ms "${b[@]}")" "$(median_ms "${a[@]}")" \
    "$(median_ms "${c[@]}")"
done

python3 - "$WORK/big/p/c.json" <<'PY'
import json, os, sys
path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)
turns = [{"id": i, "timestamp": "2024-05-01T00:00:00Z", "role": "user" if i % 2 else "agent",
          "agent": "" if i % 2 else "claude", "text": "turn %d about deploy scripts\nand staging" % i}
         for i in range(1, 2001)]
json.dump({"schema_version": 1, "exchanges": turns}, open(path, "w"), indent=2)
PY
r=()
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/big/.chat_index.db"*
  r+=("$(time_ns "$VLMENGINE" history sync --chat "$WORK/big/p/c.json")")
done
echo
echo "rebuild of a 2000-turn chat into an empty index: $(median_ms "${r[@]}") ms" \
  "($(sqlite3 "$WORK/big/.chat_index.db" 'select count(*) from ex') rows)"

hostile() {  # size in bytes, file
  python3 -c '
import sys
unit = "\"role\":\"u\",\"text\":\"a\\\", \"role\" \"text\": x"
n = int(sys.argv[1])
open(sys.argv[2], "w").write((unit * (n // len(unit) + 1))[:n])' "$1" "$2"
}
mkdir -p "$WORK/h/p"
echo
printf '%-12s %16s %20s\n' "hostile file" "lenient json ms" "lenient text ms"
for size in 262144 1048576; do
  hostile "$size" "$WORK/h/p/c.json"
  j=() t=()
  for _ in $(seq "$RUNS"); do
    j+=("$(time_ns env HISTORY_CLI_NO_INDEX=1 "$VLMENGINE" history build --chat "$WORK/h/p/c.json" --format json </dev/null)")
    t+=("$(time_ns env HISTORY_CLI_NO_INDEX=1 "$VLMENGINE" history build --chat "$WORK/h/p/c.json" </dev/null)")
  done
  printf '%-12s %16s %20s\n' "$size" "$(median_ms "${j[@]}")" "$(median_ms "${t[@]}")"
done
