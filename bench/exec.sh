#!/usr/bin/env bash
# The confined command runner with `true`: first in process (bench_exec:
# fork, Landlock, /bin/sh, reaping beside a plain fork and exec of
# `sh -c true`, the floor; the target is under 5 ms above it), then the whole
# command-line round trip of `vlmengine exec` beside `vlmengine version`
# (engine start alone) and `sh -c true`, all in the same run.
#   bench/exec.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-200}
engine="$build/bin/vlmengine"
for need in "$engine" "$build/bin/bench_exec"; do
  [ -x "$need" ] || { echo "exec.sh: missing $need (build the release tree)" >&2; exit 1; }
done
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

# mean_ms CMD...: mean wall time of one run over the rounds, in milliseconds
mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < rounds; i++)); do "$@" > /dev/null; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$rounds" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

floor=$(mean_ms sh -c true)
start=$(mean_ms "$engine" version)
exec_ms=$(mean_ms "$engine" exec --request-file "$work/req.json" --adapters "$work/adapters")
printf '%-40s %10s\n' "command line ($rounds rounds)" "ms/run"
printf '%-40s %10s\n' "sh -c true (floor)" "$floor"
printf '%-40s %10s\n' "vlmengine version (start only)" "$start"
printf '%-40s %10s\n' "vlmengine exec true" "$exec_ms"
awk -v e="$exec_ms" -v s="$start" -v f="$floor" \
  'BEGIN { printf "exec above engine start + floor: %.2f ms\n", e - s - f }'
