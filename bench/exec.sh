#!/usr/bin/env bash
# The confined command runner with `true`: first in process (bench_exec:
# Landlock, the system-call filter, /bin/sh, reaping beside a plain start of
# `sh -c true`, the floor; the target is under 5 ms above it), then the whole
# command-line round trip of `vlmengine exec` beside `vlmengine version`
# (engine start alone) and `sh -c true`, all in the same run. The cases take
# turns in blocks; the figures are the medians of the blocks, with the
# machine's load beside them.
#   bench/exec.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-200}
blocks=10
engine="$build/bin/vlmengine"
for need in "$engine" "$build/bin/bench_exec"; do
  [ -x "$need" ] || { echo "exec.sh: missing $need (build the release tree)" >&2; exit 1; }
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/bench_exec" "$rounds"
echo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pub" "$work/adapters"
printf '{"cmd":"true","zones":[{"name":"public","path":"%s","rw":true}]}' "$work/pub" > "$work/req.json"
reply=$("$engine" exec --request-file "$work/req.json" --adapters "$work/adapters")
case $reply in
  '{"ok":true,"exit":0,'*) ;;
  *) echo "exec.sh: the engine did not run the command: $reply" >&2; exit 1 ;;
esac

# block_ms N CMD...: mean wall time of one run over N runs, in milliseconds
block_ms() {
  local n=$1 start end
  shift
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" > /dev/null; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$n" 'BEGIN { printf "%.3f", ns / n / 1e6 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

per=$(( rounds / blocks > 0 ? rounds / blocks : 1 ))
floor=() start=() exec_ms=() above=()
for ((b = 0; b < blocks; b++)); do
  f=$(block_ms "$per" sh -c true)
  s=$(block_ms "$per" "$engine" version)
  e=$(block_ms "$per" "$engine" exec --request-file "$work/req.json" --adapters "$work/adapters")
  floor+=("$f") start+=("$s") exec_ms+=("$e")
  above+=("$(awk -v e="$e" -v s="$s" -v f="$f" 'BEGIN { printf "%.3f", e - s - f }')")
done
printf '%-40s %10s\n' "command line ($blocks blocks of $per)" "ms/run"
printf '%-40s %10s\n' "sh -c true (floor)" "$(median "${floor[@]}")"
printf '%-40s %10s\n' "vlmengine version (start only)" "$(median "${start[@]}")"
printf '%-40s %10s\n' "vlmengine exec true" "$(median "${exec_ms[@]}")"
echo "exec above engine start + floor: $(median "${above[@]}") ms (median of the blocks)"

# Page faults do not change with the machine's load, and on a virtual machine
# they are most of what a start costs: minor faults of one run, the reaped
# children included (GNU time), median of 21 runs.
if [ -x /usr/bin/time ]; then
  faults() {
    local runs=()
    for ((i = 0; i < 21; i++)); do
      runs+=("$(/usr/bin/time -f %R "$@" 2>&1 >/dev/null | tail -n 1)")
    done
    median "${runs[@]}"
  }
  printf '%-40s %10s\n' "page faults per run (with children)" "faults"
  printf '%-40s %10.0f\n' "sh -c true" "$(faults sh -c true)"
  printf '%-40s %10.0f\n' "vlmengine version" "$(faults "$engine" version)"
  printf '%-40s %10.0f\n' "vlmengine exec true" \
    "$(faults "$engine" exec --request-file "$work/req.json" --adapters "$work/adapters")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
