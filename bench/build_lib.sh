# Sourced by the benchmark scripts. REPO is the project root.

# The tree a bench measures: its first argument (build/release by default),
# built beforehand (a bench never builds); absolute when it exists.
bench_tree() {  # bench_tree [TREE]
  local tree=${1:-$REPO/build/release}
  if [ -d "$tree" ]; then (cd "$tree" && pwd); else echo "$tree"; fi
}

# The path of one program of the tree; fails when it is not built there.
tree_program() {  # tree_program TREE NAME
  if [ ! -x "$1/bin/$2" ]; then
    echo "$(basename "$0"): no $1/bin/$2 (build it first: cmake --build $1 --target $2)" >&2
    return 1
  fi
  echo "$1/bin/$2"
}

# Wall seconds of one command, its output thrown away.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

# The median of numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Starts a private Xvfb (its display number picked by the server) and sets
# XPID and DISPLAY. WORK is the caller's scratch folder; die its error exit.
start_xvfb() {
  exec 5>"$WORK/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XPID=$!
  exec 5>&-
  for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.05; done
  [ -s "$WORK/display" ] || die "Xvfb did not start"
  DISPLAY=":$(cat "$WORK/display")"
  export DISPLAY
}
