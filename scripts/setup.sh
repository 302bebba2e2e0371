#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine.
#   scripts/setup.sh run    install what is missing, build, run the main command:
#                           the whole system up, one chat, its status, all stopped
#   scripts/setup.sh test   install what is missing, build release and
#                           sanitizer trees, run every test in both (after a
#                           formatting check of every tracked C/C++ file)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
jobs=$(nproc 2>/dev/null || echo 2)

build_pkgs=(build-essential cmake ninja-build lld pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev
            libpcre2-dev libssl-dev openssl libsqlite3-dev zlib1g-dev libgtk-3-dev
            libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev libx11-dev libsecret-1-dev
            libgstreamer1.0-dev)
run_pkgs=(php-fpm curl jq)
test_pkgs=(php-cgi php-fpm curl jq systemd libxml2-utils procps python3 sqlite3 libsqlite3-0
           xvfb openbox dbus dbus-x11 xdotool wmctrl x11-utils imagemagick python3-pyatspi at-spi2-core
           python3-dbusmock xterm tmux gnome-keyring libsecret-tools
           python3-dbus libglib2.0-bin python3-gi gir1.2-gtk-3.0 clang-format-14
           chromium python3-websocket)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  local fresh=()
  # A tree an older version of this script made with Makefiles is set up
  # again for Ninja (cmake refuses to switch generators in place).
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -G Ninja -S . -B "$dir" "$@" >/dev/null
}

build() {  # build DIR [cmake args...]
  local dir=$1
  configure "$@"
  # The compiler's heap in transparent huge pages where the system allows them
  # (madvise): fewer page faults and TLB misses, a quarter less build time on
  # a virtual machine; no effect elsewhere.
  GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 cmake --build "$dir" -j"$jobs"
}

# Every tracked C/C++ file as clang-format-14 leaves it; the ones that are
# not are listed and the run stops before any build.
format_check() {
  local files report bad
  # Outside a checkout git fails: say so below rather than stop here (set -e).
  files=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp') || files=""
  if [ -z "$files" ]; then
    echo "setup.sh: no tracked C/C++ files to check (not a git checkout?)" >&2
    exit 1
  fi
  report=$(echo "$files" | xargs -r -n 40 -P "$jobs" clang-format-14 --dry-run --Werror 2>&1 >/dev/null) || true
  bad=$(echo "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ -n "$bad" ]; then
    echo "setup.sh: not formatted as .clang-format says (run clang-format-14 -i on them):" >&2
    echo "$bad" | sed 's/^/  /' >&2
    exit 1
  fi
}

# Runs a tree's tests, then names its ten slowest tests (on failure too).
run_tests() {  # run_tests DIR
  local dir=$1 log=$1/ctest-output.log rc=0
  ctest --test-dir "$dir" -j"$jobs" --resource-spec-file "$PWD/tests/ctest-resources.json" \
    --output-on-failure --no-tests=error 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
  echo "setup.sh: slowest tests of $dir:"
  # "  7/1103 Test  #42: Suite.Name .......   Passed    3.21 sec"; awk reads
  # to the end, where head would close the pipe on sort (SIGPIPE under pipefail).
  sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log" |
    sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
  return "$rc"
}

case "$mode" in
  run)
    install_missing "${build_pkgs[@]}" "${run_pkgs[@]}"
    build build/release -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
    exec scripts/velmora.sh demo build/release
    ;;
  test)
    install_missing "${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}"
    format_check
    echo "setup.sh: formatting checked (${SECONDS} s)"
    # One thing at a time: on a virtual machine whose cores share their
    # physical ones, building the sanitizer tree beside the release tests,
    # even at the lowest priority, slowed those tests by half and took longer
    # in all than building it after them.
    # Tests on whatever an earlier "run" left in the cache; a tree without
    # tests is a failure, not a pass.
    build build/release -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=ON
    echo "setup.sh: release tree built (${SECONDS} s)"
    run_tests build/release
    echo "setup.sh: release tests passed (${SECONDS} s)"
    build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON
    echo "setup.sh: sanitizer tree built (${SECONDS} s)"
    # A 16 MB quarantine of freed memory and ten frames for each allocation's
    # stack keep the reports readable and the thousands of short programs the
    # tests start an eighth cheaper.
    ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:malloc_context_size=10 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build/asan
    echo "setup.sh: sanitizer tests passed (${SECONDS} s)"
    ;;
  *)
    echo "usage: scripts/setup.sh run|test" >&2
    exit 2
    ;;
esac
