# Sourced by the benchmark scripts. REPO is the project root.

# Builds one program (Release) in build/<folder> and prints its path.
release_program() {
  local target=$1 folder=$2
  cmake -S "$REPO" -B "$REPO/build/$folder" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$REPO/build/$folder" -j4 --target "$target" >/dev/null
  echo "$REPO/build/$folder/bin/$target"
}
