#!/usr/bin/env bash
# File service benchmark, run by hand (not in CI): `vlmengine fs` beside the
# ordinary tools doing the same work in the same run, on the same folders, with
# a warm page cache for both (each case runs ROUNDS times, the two in turn, and
# the medians are printed):
#   list   a folder of 5,000 files              beside  ls -la
#   read   4 MiB from a file (one request)      beside  dd of 4 MiB
#   write  64 MiB (one request, base64 data)    beside  cp of a 64 MiB file
#   copy   a 1 GiB tree (64 files of 16 MiB in  beside  cp -r
#          8 folders, and 1,000 small files)
# The wall times include starting the program (and, for the engine, parsing
# the request file). The last column is the ratio engine / peer. The peak
# resident memory of the read and the write follows, beside the peer's and
# the data size.
#
# Needs /usr/bin/time (Debian package time).
#
#   bench/fs.sh [TREE]                   # TREE: a built tree, build/release by default
#   VLMENGINE=/path/to/vlmengine ROUNDS=5 BENCH_DIR=/var/tmp bench/fs.sh
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
ROUNDS=${ROUNDS:-3}
VLMENGINE=${VLMENGINE:-$(tree_program "$TREE" vlmengine)}

WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/velmora-fs-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PUB=$WORK/pub
mkdir -p "$PUB" "$WORK/adapters"
export VLMENGINE_ADAPTERS=$WORK/adapters

echo "preparing the folders in $WORK ..."
mkdir -p "$PUB/many"
(cd "$PUB/many" && seq 1 5000 | xargs touch)
head -c $((4 * 1048576)) /dev/urandom > "$PUB/four.bin"
head -c $((64 * 1048576)) /dev/urandom > "$WORK/sixty-four.bin"
mkdir -p "$PUB/tree"
for d in 1 2 3 4 5 6 7 8; do
  mkdir -p "$PUB/tree/d$d/small"
  for f in 1 2 3 4 5 6 7 8; do head -c $((16 * 1048576)) /dev/urandom > "$PUB/tree/d$d/f$f.bin"; done
  (cd "$PUB/tree/d$d/small" && seq 1 125 | xargs -I{} sh -c 'echo {} > s{}.txt')
done
mkdir -p "$PUB/copies" "$WORK/cp-copies"

request() {  # op, then the members as JSON text without braces
  printf '{"fsop":"%s","zones":[{"name":"public","path":"%s","rw":true}],%s}' "$1" "$PUB" "$2"
}
request list '"path":"public:many"' > "$WORK/list.json"
request read '"path":"public:four.bin","length":4194304' > "$WORK/read.json"
{
  printf '{"fsop":"write","path":"public:written.bin","zones":[{"name":"public","path":"%s","rw":true}],"data_b64":"' "$PUB"
  base64 -w0 "$WORK/sixty-four.bin"
  printf '"}'
} > "$WORK/write.json"
request copy '"path":"public:tree","to_dir":"public:copies"' > "$WORK/copy.json"


engine() { "$VLMENGINE" fs --request-file "$WORK/$1.json"; }
check_ok() {
  local reply
  reply=$(engine "$1" | head -c 200)
  case $reply in '{"ok":true'*) ;; *) echo "$1 failed: $reply" >&2; exit 1 ;; esac
}

run_case() {  # name, peer label, peer command...; the engine runs the request of that name
  local name=$1 label=$2; shift 2
  local ours=() theirs=()
  for _ in $(seq 1 "$ROUNDS"); do
    if [ "$name" = copy ]; then rm -rf "$PUB/copies/tree" "$WORK/cp-copies/tree"; fi
    ours+=("$(seconds engine "$name")")
    theirs+=("$(seconds "$@")")
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-8s %12.3f %12.3f %-24s %8.2f\n' "$name" "$a" "$b" "$label" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
}

for op in list read write copy; do check_ok "$op"; done
rm -rf "$PUB/copies/tree"

echo
printf '%-8s %12s %12s %-24s %8s\n' case "vlmengine s" "peer s" peer ratio
run_case list "ls -la" ls -la "$PUB/many"
run_case read "dd bs=4M count=1" dd if="$PUB/four.bin" of=/dev/null bs=4194304 count=1 status=none
run_case write "cp (64 MiB file)" cp "$WORK/sixty-four.bin" "$WORK/cp-written.bin"
run_case copy "cp -r" cp -r "$PUB/tree" "$WORK/cp-copies/"

peak_kb() { { /usr/bin/time -f '%M' "$@" > /dev/null; } 2>&1 | tail -1; }
peak_case() {  # name, data KiB, peer label, peer command...
  local name=$1 data=$2 label=$3; shift 3
  local ours theirs
  ours=$(peak_kb "$VLMENGINE" fs --request-file "$WORK/$name.json")
  theirs=$(peak_kb "$@")
  printf '%-8s %12d %12d %-24s %8.2f %10d %8.2f\n' "$name" "$ours" "$theirs" "$label" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" "$data" "$(awk -v a="$ours" -v d="$data" 'BEGIN { print a / d }')"
}
echo
printf '%-8s %12s %12s %-24s %8s %10s %8s\n' "peak" "vlmengine KiB" "peer KiB" peer ratio "data KiB" "x data"
peak_case read 4096 "dd bs=4M count=1" dd if="$PUB/four.bin" of=/dev/null bs=4194304 count=1 status=none
peak_case write 65536 "cp (64 MiB file)" cp "$WORK/sixty-four.bin" "$WORK/cp-written.bin"
