#!/usr/bin/env bash
# Event throughput of `vlmengine run`: a stand-in agent prints N short JSON
# lines that the jsonl_generic parser turns into text events. Printed beside
# `jq -c .` over the same lines and `cat` as the floor, with peak memory, and
# the engine's peak memory at N/10 lines to show it does not grow with N.
# The engine and jq take turns over several rounds, and the medians are
# printed: the first runs after the input file is written are slower
# whichever program runs first.
#   bench/run_throughput.sh [BUILD_DIR] [LINES] [ROUNDS]
# Needs jq and /usr/bin/time (Debian packages jq and time).
set -euo pipefail
build=${1:-build/release}
lines=${2:-1000000}
rounds=${3:-5}
engine="$build/bin/vlmengine"
for need in "$engine" /usr/bin/time "$(command -v jq || echo jq)"; do
  [ -x "$need" ] || { echo "run_throughput: missing $need (install jq and time)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_lines() {  # make_lines COUNT FILE
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++) printf "{\"text\":\"line %d\",\"n\":%d}\n", i, i }' > "$2"
}
make_adapter() {  # make_adapter FILE: a stand-in that prints FILE
  mkdir -p "$work/adapters"
  cat > "$work/adapters/gen.json" <<EOF
{ "id": "gen", "command": "cat", "args": ["$1"], "parser": "jsonl_generic",
  "tiers": { "read_only": [] }, "limits": { "timeout_s": 0, "max_output_kb": 0 } }
EOF
}
# measure NAME CMD...: prints seconds and peak KB of one run, output dropped
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time.$name" "$@" > /dev/null
  cat "$work/time.$name"
}
events_of() {  # events_of FILE: the engine's text events for the lines
  "$engine" run gen --adapters "$work/adapters" | grep -c '"type":"text"' || true
}

make_lines "$lines" "$work/lines.jsonl"
make_adapter "$work/lines.jsonl"
got=$(events_of)
if [ "$got" != "$lines" ]; then
  echo "run_throughput: the engine gave $got text events for $lines lines" >&2
  exit 1
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$work/engine.s"; : > "$work/jq.s"; : > "$work/ratio"; e_kb=0; j_kb=0
for ((r = 1; r <= rounds; r++)); do
  read -r es ekb < <(measure engine "$engine" run gen --adapters "$work/adapters")
  read -r js jkb < <(measure jq sh -c 'jq -c . < "$1"' sh "$work/lines.jsonl")
  echo "$es" >> "$work/engine.s"; echo "$js" >> "$work/jq.s"
  awk -v e="$es" -v j="$js" 'BEGIN { if (e <= 0) e = 0.01; printf "%.3f\n", j / e }' >> "$work/ratio"
  [ "$ekb" -gt "$e_kb" ] && e_kb=$ekb; [ "$jkb" -gt "$j_kb" ] && j_kb=$jkb
done
e_s=$(median < "$work/engine.s"); j_s=$(median < "$work/jq.s")
read -r c_s c_kb < <(measure cat cat "$work/lines.jsonl")

small=$((lines / 10))
make_lines "$small" "$work/small.jsonl"
make_adapter "$work/small.jsonl"
read -r _ small_kb < <(measure small "$engine" run gen --adapters "$work/adapters")

rate() { awk -v n="$lines" -v s="$1" 'BEGIN { if (s <= 0) s = 0.01; printf "%d", n / s }'; }
printf '%s short JSON lines (%s bytes), median of %s alternating rounds\n' "$lines" "$(stat -c %s "$work/lines.jsonl")" "$rounds"
printf '%-32s %9s %12s %10s\n' "" seconds lines/s "peak KB"
printf '%-32s %9s %12s %10s\n' "vlmengine run (jsonl_generic)" "$e_s" "$(rate "$e_s")" "$e_kb"
printf '%-32s %9s %12s %10s\n' "jq -c ." "$j_s" "$(rate "$j_s")" "$j_kb"
printf '%-32s %9s %12s %10s\n' "cat (floor)" "$c_s" "$(rate "$c_s")" "$c_kb"
printf 'vlmengine / jq lines per second, each round: %s\n' "$(tr '\n' ' ' < "$work/ratio")"
printf 'vlmengine / jq lines per second, median: %sx (target at least 3x)\n' "$(median < "$work/ratio")"
printf 'vlmengine peak memory: %s KB at %s lines, %s KB at %s lines\n' "$small_kb" "$small" "$e_kb" "$lines"
