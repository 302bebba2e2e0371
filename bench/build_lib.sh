# Sourced by the benchmark scripts. REPO is the project root.

# Builds one program (Release) in build/<folder> and prints its path.
release_program() {
  local target=$1 folder=$2
  cmake -S "$REPO" -B "$REPO/build/$folder" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$REPO/build/$folder" -j4 --target "$target" >/dev/null
  echo "$REPO/build/$folder/bin/$target"
}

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
