#!/usr/bin/env bash
# Agent command benchmark, run by hand (not in CI): `vlmengine crud` on one
# reply holding a single large block, beside cp writing the same bytes (the
# floor: the block's file has to be written anyway). A file block (CREATE)
# and a propose block (its content parsed and sent to a web app that is not
# there) are measured at 1, 2, 4 and 8 MiB of body; the time per MiB stays
# flat when the body parsing is linear. Each case runs ROUNDS times, the
# median is printed; wall times include starting the program.
#
#   bench/crud.sh [TREE]                 # the built tree, build/release by default
#   VLMENGINE=/path/to/vlmengine ROUNDS=5 BENCH_DIR=/var/tmp bench/crud.sh
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
ROUNDS=${ROUNDS:-3}
TREE=$(bench_tree "${1:-}")
VLMENGINE=${VLMENGINE:-$(tree_program "$TREE" vlmengine)}

WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/velmora-crud-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/project" "$WORK/home" "$WORK/adapters"
export HOME=$WORK/home VLMENGINE_ADAPTERS=$WORK/adapters
# Nothing listens there: a proposal fails at once after its body is parsed.
export VELMORA_BASE_URL=http://127.0.0.1:9/velmora


body() {  # MiB: lines of text up to that size
  awk -v want=$(($1 * 1048576)) 'BEGIN { n = 0; while (n < want) { line = "line " n " of a long block body"; print line; n += length(line) + 1 } }'
}

crud() { "$VLMENGINE" crud "$WORK/project" "$1" bench demo; }

printf '%-8s %6s %12s %12s %12s %-10s\n' block MiB "vlmengine s" "s per MiB" "peer s" peer
for mib in 1 2 4 8; do
  body "$mib" > "$WORK/body.txt"
  { echo '%%CREATE:big.txt%%'; cat "$WORK/body.txt"; echo '%%END%%'; } > "$WORK/create.txt"
  { echo '%%PROPOSE:snippet%%'; echo 'title: big'; echo 'content: start'; cat "$WORK/body.txt"; echo '%%END%%'; } \
    > "$WORK/propose.txt"
  case $(crud "$WORK/create.txt") in '[CRUD:OK] CREATE big.txt'*) ;; *) echo "CREATE failed" >&2; exit 1 ;; esac
  for kind in create propose; do
    ours=() theirs=()
    for _ in $(seq 1 "$ROUNDS"); do
      ours+=("$(seconds crud "$WORK/$kind.txt")")
      theirs+=("$(seconds cp "$WORK/body.txt" "$WORK/cp-copy.txt")")
    done
    a=$(printf '%s\n' "${ours[@]}" | median)
    b=$(printf '%s\n' "${theirs[@]}" | median)
    printf '%-8s %6d %12.3f %12.3f %12.3f %-10s\n' "$kind" "$mib" "$a" "$(awk -v a="$a" -v m="$mib" 'BEGIN { print a / m }')" \
      "$b" "cp"
  done
done
