#!/usr/bin/env bash
# Side-by-side web server benchmark, run by hand (not in CI): vlmserver,
# nginx and lighttpd serve the same folder on loopback ports, PHP through one
# php-fpm pool that all three share, and wrk measures requests per second and
# p99 latency for each case. Every server is started by this script with a
# configuration of its own in a temporary folder and stopped at the end.
#
#   bench/server.sh [TREE]     # TREE: a built tree, build/release by default
#   VLMSERVER=/path/to/vlmserver DURATION=5s CONNS=32 ROUNDS=5 bench/server.sh
#   VLMSERVER_BASE=/path/to/older/vlmserver bench/server.sh   # adds a table: this
#                              # vlmserver beside that one, in the same rounds
#   ONLY="10 MiB" bench/server.sh  # only the cases whose name holds the text
#   ROWS=many MANY_CONNS=500 bench/server.sh   # only the rows of many connections
#
# Settings shared by all three: no access log, gzip level 6 from 1 KiB on
# for text/javascript, 1000 requests per keep-alive connection, connection
# limits above wrk's connection count.
#
# Each case runs ROUNDS times, the three servers in a different order each
# round, and the table shows the medians: single runs on a shared machine
# swing by 10% and more.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
DURATION=${DURATION:-10s}
CONNS=${CONNS:-50}
THREADS=${THREADS:-4}
ROUNDS=${ROUNDS:-3}
BIG_CONNS=${BIG_CONNS:-8}
MANY_CONNS=${MANY_CONNS:-500}
# Connection limits of the servers, above the most connections any row opens.
SERVER_CONNS=$(((CONNS > MANY_CONNS ? CONNS : MANY_CONNS) * 2 + 64))
PHP_CHILDREN=${PHP_CHILDREN:-8}
NGINX_WORKERS=${NGINX_WORKERS:-auto}
VLMSERVER=${VLMSERVER:-}
VLMSERVER_BASE=${VLMSERVER_BASE:-}

die() { echo "server.sh: $*" >&2; exit 1; }

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ] || missing+=(lighttpd)
  compgen -G '/usr/sbin/php-fpm*' >/dev/null || missing+=(php-fpm)
  command -v curl >/dev/null || missing+=(curl)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v python3 >/dev/null || missing+=(python3)
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -eq 0 ] || die "missing: ${missing[*]} (install them, or run as root)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

build_vlmserver() {
  [ -n "$VLMSERVER" ] || VLMSERVER=$(tree_program "$TREE" vlmserver)
  [ -x "$VLMSERVER" ] || die "no vlmserver at $VLMSERVER"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

PIDS=()
WORK=""
SID=""
POLL_BODY='{"mode":"poll","token":"bench","offset":0}'
cleanup() {
  local pid
  for pid in "${PIDS[@]:-}"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]:-}"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a program in the background and remembers its pid (also in LAST_PID).
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

# The server's process on each port, for its CPU time.
declare -A SERVER_PID=()

# User+system clock ticks of a process and its descendants (the children it
# reaped included): robust to the machine's load, unlike requests per second.
cpu_ticks() {  # cpu_ticks PID
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1
      for (changed = 1; changed;) { changed = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p
    }' | while read -r p; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk '{ sub(/.*\) /, ""); t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}

wait_http() {
  local url=$1 i
  for i in $(seq 1 100); do
    curl -s -o /dev/null "$url" && return 0
    sleep 0.1
  done
  die "no answer from $url"
}

make_site() {
  mkdir -p "$WORK/www/responses" "$WORK/sessions" "$WORK/sup" "$WORK/nginx/tmp"
  head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/small.txt"
  head -c $((10 << 20)) /dev/urandom >"$WORK/www/big.bin"
  python3 - "$WORK/www/app.js" <<'EOF'
import sys
lines = []
i = 0
while sum(len(l) for l in lines) < 300 * 1024:
    lines.append("function handler%d(event) { return render('item-%d', event.target.value * %d); }\n" % (i, i, i % 97))
    i += 1
open(sys.argv[1], "w").write("".join(lines)[:300 * 1024])
EOF
  printf '<?php\nheader("Content-Type: text/plain");\necho "hello from php ", PHP_VERSION, "\\n";\n' >"$WORK/www/page.php"
  cp "$REPO/tests/fixtures/bridge/bridge.php" "$REPO/tests/fixtures/bridge/login.php" "$WORK/www/"
  python3 -c 'import sys; sys.stdout.write(("agent output line, plain text\n" * 70)[:2048])' >"$WORK/www/responses/bench.out"
}

start_php() {
  local fpm root_flag=() user=""
  fpm=$(compgen -G '/usr/sbin/php-fpm*' | head -n1)
  if [ "$(id -u)" -eq 0 ]; then root_flag=(-R); user=$'user = root\ngroup = root'; fi
  cat >"$WORK/php-fpm.conf" <<EOF
[global]
pid = $WORK/php-fpm.pid
error_log = $WORK/php-fpm.log
daemonize = no
[bench]
listen = $WORK/php.sock
listen.mode = 0666
$user
pm = static
pm.max_children = $PHP_CHILDREN
php_admin_value[session.save_path] = $WORK/sessions
php_admin_value[output_buffering] = 0
EOF
  start "$WORK/php-fpm.out" "$fpm" -n -F -y "$WORK/php-fpm.conf" "${root_flag[@]}"
  local i
  for i in $(seq 1 100); do [ -S "$WORK/php.sock" ] && return 0; sleep 0.1; done
  die "php-fpm did not start: $(cat "$WORK/php-fpm.log" 2>/dev/null)"
}

start_vlmserver() {
  local port=$1 native=$2 name=$3 per_conn=${4:-1000} program=${5:-$VLMSERVER}
  cat >"$WORK/$name.json" <<EOF
{"listen":{"host":"127.0.0.1","port":$port},
 "mounts":[{"prefix":"/","root":"$WORK/www","index":["index.html"]}],
 "php":{"extensions":[".php"],"fastcgi":"unix:$WORK/php.sock"},
 "gzip":{"enabled":true,"min_bytes":1024,"level":6},
 "native":{"bridge_poll":$native,"session_dir":"$WORK/sessions","supervisor_dir":"$WORK/sup"},
 "limits":{"max_connections":$SERVER_CONNS,"max_requests_per_connection":$per_conn}}
EOF
  start "$WORK/$name.log" "$program" run --config "$WORK/$name.json"
  SERVER_PID[$port]=$LAST_PID
  wait_http "http://127.0.0.1:$port/small.txt"
}

start_nginx() {
  local port=$1 user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"
  cat >"$WORK/nginx/nginx.conf" <<EOF
$user
worker_processes $NGINX_WORKERS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections $SERVER_CONNS; }
http {
  types { text/plain txt; text/javascript js; application/octet-stream bin; text/html html; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000;
  keepalive_timeout 5s;
  gzip on;
  gzip_comp_level 6;
  gzip_min_length 1024;
  gzip_types text/javascript;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$WORK/php.sock;
    }
  }
}
EOF
  start "$WORK/nginx/out.log" nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf"
  SERVER_PID[$port]=$LAST_PID
  wait_http "http://127.0.0.1:$port/small.txt"
}

start_lighttpd() {
  local port=$1
  cat >"$WORK/lighttpd.conf" <<EOF
server.modules = ("mod_deflate", "mod_fastcgi")
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$WORK/lighttpd.pid"
server.errorlog = "$WORK/lighttpd-error.log"
server.max-connections = $SERVER_CONNS
server.max-keep-alive-requests = 1000
server.max-keep-alive-idle = 5
index-file.names = ("index.html")
mimetype.assign = (".txt" => "text/plain", ".js" => "text/javascript", ".bin" => "application/octet-stream",
                   ".html" => "text/html")
deflate.mimetypes = ("text/javascript")
deflate.allowed-encodings = ("gzip")
deflate.compression-level = 6
deflate.min-compress-size = 1
fastcgi.server = (".php" => (("socket" => "$WORK/php.sock", "check-local" => "enable")))
EOF
  start "$WORK/lighttpd.out" lighttpd -D -f "$WORK/lighttpd.conf"
  SERVER_PID[$port]=$LAST_PID
  wait_http "http://127.0.0.1:$port/small.txt"
}

# wrk run; prints "RPS P99MS ERRORS REQUESTS", or "n/a CODE -" when a first
# request (GET, or the poll POST) is not answered 200.
run_wrk() {
  local conns=$1 url=$2
  shift 2
  local code
  if [ "${1:-}" = "-s" ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Cookie: velmora_sid=$SID" \
      -H "Content-Type: application/json" -H "Origin: ${url%/*}" --data "$POLL_BODY" "$url")
  else
    code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  fi
  if [ "$code" != "200" ]; then
    echo "n/a $code -"
    return
  fi
  local out
  out=$(/usr/bin/time -f '%U %S %e' -o "$WORK/wrk.time" wrk -t "$THREADS" -c "$conns" -d "$DURATION" --latency "$@" \
    "$url" 2>&1) || true
  echo "$out" >>"$WORK/wrk.log"
  awk '
    /Requests\/sec:/ { rps = $2 }
    / requests in / { total = $1 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v }
    /Non-2xx or 3xx responses:/ { err += $NF }
    /Socket errors:/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s %s %d %d\n", (rps == "" ? "0" : rps), (p99 == "" ? "0" : p99), err, total }' <<<"$out"
}

poll_script() {
  local file=$1 cookie=$2
  cat >"$file" <<EOF
wrk.method = "POST"
wrk.body = '$POLL_BODY'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "velmora_sid=$cookie"
-- The poll answers only a request from its own page: Origin names the host.
init = function(args)
  wrk.headers["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port
  req = wrk.format()
end
request = function() return req end
EOF
}

# The one-process-per-connection floor of this machine: a bare C program's
# forks per second (bench_fork_floor of the tree), beside vlmserver's close rate.
fork_floor_line() {  # fork_floor_line VLM_CLOSE_RPS
  local floor=$TREE/bin/bench_fork_floor out f
  if [ ! -x "$floor" ]; then
    echo "fork floor: no $floor (build the target bench_fork_floor)"
    return
  fi
  out=$("$floor" 3) || { echo "fork floor: $floor failed"; return; }
  read -r -a f <<<"$out"
  echo "fork floor of this machine: ${f[0]} forks/s (${f[1]} us each, a bare C program, one at a time);" \
    "vlmserver's close rate is $(ratio "$1" "${f[0]}")x that"
}

check_answer() {
  local what=$1 want=$2
  shift 2
  local got
  got=$(curl -s -D - -o /dev/null "$@" | tr -d '\r' | grep -i "$want" || true)
  [ -n "$got" ] || echo "warning: $what: no '$want' in the answer" >&2
}

main() {
  install_missing
  build_vlmserver
  WORK=$(mktemp -d /tmp/vlm-bench.XXXXXX)
  make_site
  start_php
  local pv pvp pvu pn pl
  pv=$(free_port); pvp=$(free_port); pvu=$(free_port); pn=$(free_port); pl=$(free_port)
  start_vlmserver "$pv" true vlm
  start_vlmserver "$pvp" false vlm-php
  start_vlmserver "$pvu" true vlm-unlimited 1000000000
  start_nginx "$pn"
  start_lighttpd "$pl"

  # Through vlmserver, which names the client's uid to PHP: the session is
  # bound to it, and the native poll answers only that uid.
  SID=$(curl -s "http://127.0.0.1:$pv/login.php" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sid"])') ||
    die "login through vlmserver failed"
  poll_script "$WORK/poll.lua" "$SID"
  check_answer "native poll" "X-Vlm-Native: bridge-poll" -X POST -H "Cookie: velmora_sid=$SID" \
    -H "Content-Type: application/json" -H "Origin: http://127.0.0.1:$pv" --data "$POLL_BODY" \
    "http://127.0.0.1:$pv/bridge.php"
  check_answer "PHP poll" "X-Bridge: php" -X POST -H "Cookie: velmora_sid=$SID" \
    -H "Content-Type: application/json" -H "Origin: http://127.0.0.1:$pvp" --data "$POLL_BODY" \
    "http://127.0.0.1:$pvp/bridge.php"
  local p
  for p in "$pv" "$pn" "$pl"; do
    check_answer "gzip on port $p" "Content-Encoding: gzip" -H "Accept-Encoding: gzip" "http://127.0.0.1:$p/app.js"
  done

  if [ "${ROWS:-all}" = many ]; then
    many_rows "$pv" "$pn"
    return
  fi
  # name|connections|path|fourth port (a second vlmserver measured in the
  # same rounds, or -)|wrk options
  local cases=(
    "1 KiB keep-alive|$CONNS|/small.txt|$pvu|"
    "1 KiB Connection: close|$CONNS|/small.txt|-|-H|Connection: close"
    "10 MiB file|$BIG_CONNS|/big.bin|-|"
    "300 KiB JS, gzip 6|$CONNS|/app.js|-|-H|Accept-Encoding: gzip"
    "PHP page|$CONNS|/page.php|-|"
    "bridge poll (vlm native)|$CONNS|/bridge.php|$pvp|-s|$WORK/poll.lua"
  )
  echo "wrk: $THREADS threads, $DURATION per run, median of $ROUNDS rounds; nginx workers: $NGINX_WORKERS;" \
    "php-fpm children: $PHP_CHILDREN"
  printf '%-26s %12s %9s %12s %9s %12s %9s %9s %9s\n' case "vlm req/s" "p99 ms" "nginx req/s" "p99 ms" \
    "lighttpd" "p99 ms" "vlm/ngx" "vlm/lig"
  local c name conns path extra ports n round k i r_v r_n r_l unlimited="" php_poll="" native_poll="" close_cpu="- - -" close_runs=""
  for c in "${cases[@]}"; do
    IFS='|' read -r -a parts <<<"$c"
    name=${parts[0]}; conns=${parts[1]}; path=${parts[2]}; extra=("${parts[@]:4}")
    [[ "$name" == *"${ONLY:-}"* ]] || continue
    [ "${extra[0]:-}" = "" ] && extra=()
    ports=("$pv" "$pn" "$pl")
    [ "${parts[3]}" != "-" ] && ports+=("${parts[3]}")
    n=${#ports[@]}
    local runs=("" "" "" "") cpus=("" "" "" "") cores=("" "" "" "") run t0 t1
    for ((round = 0; round < ROUNDS; round++)); do
      for ((k = 0; k < n; k++)); do
        i=$(((round + k) % n))
        t0=$(cpu_ticks "${SERVER_PID[${ports[i]}]}")
        run=$(run_wrk "$conns" "http://127.0.0.1:${ports[i]}$path" "${extra[@]}")
        t1=$(cpu_ticks "${SERVER_PID[${ports[i]}]}")
        runs[i]+="$run;"
        cpus[i]+="$(cpu_per_request "$((t1 - t0))" "$run") "
        cores[i]+="$(wrk_cores) "
      done
    done
    read -r -a r_v <<<"$(median_of "${runs[0]}")"
    read -r -a r_n <<<"$(median_of "${runs[1]}")"
    read -r -a r_l <<<"$(median_of "${runs[2]}")"
    print_row "$name" "${r_v[@]}" "${r_n[@]}" "${r_l[@]}"
    CASE_CPU[$name]="${cpus[0]}|${cpus[1]}|${cpus[2]}"
    CASE_RPS[$name]="${r_v[0]} ${r_n[0]}"
    if [ "$name" = "10 MiB file" ]; then
      BIG_CORES="vlmserver $(median_cpu "${cores[0]}"), nginx $(median_cpu "${cores[1]}"), lighttpd $(median_cpu "${cores[2]}")"
    fi
    if [ "$name" = "1 KiB Connection: close" ]; then
      close_runs=${runs[0]}
      close_cpu=""
      for k in 0 1 2; do
        t0=$(median_cpu "${cpus[k]}")
        close_cpu+="${t0:--} "
      done
    fi
    if [ "${parts[3]}" = "$pvu" ]; then unlimited=$(median_of "${runs[3]}"); fi
    if [ "${parts[3]}" = "$pvp" ]; then php_poll=$(median_of "${runs[3]}"); native_poll=${r_v[0]}; fi
  done
  local r_p r_u r_c
  read -r -a r_p <<<"$php_poll"
  read -r -a r_u <<<"$unlimited"
  printf '%-26s %12s %9s   (vlmserver, native poll off: PHP answers)\n' "bridge poll via PHP" "$(mark "${r_p[@]}")" \
    "${r_p[1]:-}"
  echo "native bridge poll / PHP answer on vlmserver: $(ratio "$native_poll" "${r_p[0]:-}")x"
  printf '%-26s %12s %9s   (vlmserver, no limit of requests per connection, so no reconnects)\n' \
    "1 KiB keep-alive, no limit" "$(mark "${r_u[@]}")" "${r_u[1]:-}"
  read -r -a r_c <<<"$close_cpu"
  echo "CPU per connection, 1 KiB Connection: close (user+sys of the server's processes, median):" \
    "vlmserver ${r_c[0]} us, nginx ${r_c[1]} us, lighttpd ${r_c[2]} us"
  fork_floor_line "$(median_of "${close_runs:-}" | cut -d' ' -f1)"
  cpu_row_line "10 MiB file" 1.2 1.5
  [ -z "${BIG_CORES:-}" ] || echo "cores wrk itself kept busy in the 10 MiB row (median; it runs $THREADS threads): $BIG_CORES"
  many_rows "$pv" "$pn"
  echo "(a '!' after a figure: wrk saw error answers or socket errors in that run; n/a: the first request was answered with the status shown instead of 200)"
  [ -z "$VLMSERVER_BASE" ] || compare_with_base "$pv"
}

# This vlmserver (on `port`) beside VLMSERVER_BASE, both with the native poll,
# the two in turn in each round; medians, and this one's figure over the base's.
compare_with_base() {  # compare_with_base PORT
  local pv=$1 pb
  [ -x "$VLMSERVER_BASE" ] || die "no vlmserver at $VLMSERVER_BASE"
  pb=$(free_port)
  start_vlmserver "$pb" true vlm-base 1000 "$VLMSERVER_BASE"
  local cases=(
    "1 KiB keep-alive|$CONNS|/small.txt|"
    "1 KiB Connection: close|$CONNS|/small.txt|-H|Connection: close"
    "300 KiB JS, gzip 6|$CONNS|/app.js|-H|Accept-Encoding: gzip"
    "PHP page|$CONNS|/page.php|"
    "bridge poll (vlm native)|$CONNS|/bridge.php|-s|$WORK/poll.lua"
  )
  echo
  echo "vlmserver $VLMSERVER beside $VLMSERVER_BASE (median of $ROUNDS rounds):"
  printf '%-26s %12s %9s %12s %9s %9s %9s\n' case "req/s" "p99 ms" "base req/s" "p99 ms" "req/s" "p99"
  printf '%-26s %12s %9s %12s %9s %9s %9s\n' "" "" "" "" "" "/base" "/base"
  local c parts name conns path extra round k i run r_new r_base
  for c in "${cases[@]}"; do
    IFS='|' read -r -a parts <<<"$c"
    name=${parts[0]}; conns=${parts[1]}; path=${parts[2]}; extra=("${parts[@]:3}")
    [ "${extra[0]:-}" = "" ] && extra=()
    local ports=("$pv" "$pb") runs=("" "")
    for ((round = 0; round < ROUNDS; round++)); do
      for ((k = 0; k < 2; k++)); do
        i=$(((round + k) % 2))
        run=$(run_wrk "$conns" "http://127.0.0.1:${ports[i]}$path" "${extra[@]}")
        runs[i]+="$run;"
      done
    done
    read -r -a r_new <<<"$(median_of "${runs[0]}")"
    read -r -a r_base <<<"$(median_of "${runs[1]}")"
    printf '%-26s %12s %9s %12s %9s %9s %9s\n' "$name" "$(mark "${r_new[@]}")" "${r_new[1]}" "$(mark "${r_base[@]}")" \
      "${r_base[1]}" "$(ratio "${r_new[0]}" "${r_base[0]}")" "$(ratio "${r_new[1]}" "${r_base[1]}")"
  done
}

# The median of the numbers in a list of CPU figures ("-" items skipped).
median_cpu() { tr ' ' '\n' <<<"$1" | grep -E '^[0-9]' | median || true; }

# Per case name: the CPU figures of each run ("vlm|nginx|lighttpd", each a
# list of microseconds per request) and the median req/s of vlm and nginx.
declare -A CASE_CPU=() CASE_RPS=()

# The median CPU per request of one case for the three servers, and vlm's
# req/s and CPU beside nginx's with the targets: at least MIN_RPS times
# nginx's rate at most MAX_CPU times its CPU per request.
cpu_row_line() {  # cpu_row_line NAME MIN_RPS MAX_CPU
  local name=$1 cpu=() k rps_ratio cpu_ratio parts r
  [ -n "${CASE_CPU[$name]:-}" ] || return 0
  IFS='|' read -r -a parts <<<"${CASE_CPU[$name]}"
  for k in 0 1 2; do
    cpu[k]=$(median_cpu "${parts[k]:-}")
    cpu[k]=${cpu[k]:--}
  done
  read -r -a r <<<"${CASE_RPS[$name]}"
  rps_ratio=$(ratio "${r[0]}" "${r[1]}")
  cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")
  echo "CPU per request, $name (user+sys of the server's processes, median): vlmserver ${cpu[0]} us," \
    "nginx ${cpu[1]} us, lighttpd ${cpu[2]} us"
  echo "$name beside nginx: req/s ${rps_ratio}x (target at least $2x), CPU per request ${cpu_ratio}x" \
    "(target at most $3x)"
}

# The cores wrk itself kept busy in its last run_wrk (user+sys over its
# wall time): near its thread count, the client is what the row measures.
wrk_cores() {
  awk '$3 > 0 { printf "%.1f\n", ($1 + $2) / $3 }' "$WORK/wrk.time" 2>/dev/null || true
}

# Connections refused for a full listen queue, machine-wide (the machine is
# shared: others' drops count too).
listen_drops() {
  awk '/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 } else print $col["ListenDrops"] }' \
    /proc/net/netstat
}

# One wrk run of many connections: "RPS P99MS CONNECT READ WRITE TIMEOUT
# NON2XX DROPS REQUESTS", DROPS the listen queue's drops meanwhile.
run_many() {  # run_many CONNS URL [wrk options]
  local conns=$1 url=$2 out d0 d1
  shift 2
  d0=$(listen_drops)
  out=$(wrk -t "$THREADS" -c "$conns" -d "$DURATION" --latency "$@" "$url" 2>&1) || true
  d1=$(listen_drops)
  echo "$out" >>"$WORK/wrk.log"
  awk -v drops=$((d1 - d0)) '
    /Requests\/sec:/ { rps = $2 }
    / requests in / { total = $1 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v }
    /Non-2xx or 3xx responses:/ { non2xx += $NF }
    /Socket errors:/ { gsub(/,/, ""); c = $4; r = $6; w = $8; t = $10 }
    END { printf "%s %s %d %d %d %d %d %d %d\n", (rps == "" ? "0" : rps), (p99 == "" ? "0" : p99),
          c, r, w, t, non2xx, drops, total }' <<<"$out"
}

# The share of the run that forks at FORKS_PER_S take in the accepting
# process (above 100%: the forks alone outlast the run).
fork_share() {  # fork_share FORKS_PER_S US_PER_FORK
  python3 -c 'import sys; f, us = float(sys.argv[1]), float(sys.argv[2]); print("%.0f forks/s x %.1f ms = %.0f%% of the run" % (f, us / 1000, f * us / 1e4))' "$1" "$2"
}

# MANY_CONNS clients beside nginx: keep-alive, and every request on a
# connection of its own (MANY_CONNS opened at once, again and again); with
# wrk's socket errors and timeouts, the listen queue's drops, and what the
# forks cost vlmserver (bench_fork_floor's rate).
many_rows() {  # many_rows VLM_PORT NGINX_PORT
  local floor_us="" out f c name extra round k i run ports=("$1" "$2")
  if [ -x "$TREE/bin/bench_fork_floor" ] && out=$("$TREE/bin/bench_fork_floor" 3); then
    read -r -a f <<<"$out"
    floor_us=${f[1]}
  fi
  echo
  echo "$MANY_CONNS connections (median of $ROUNDS rounds; errors: connect/read/write/timeout/non-2xx summed over" \
    "the rounds; drops: the machine's listen-queue drops meanwhile, others' included)"
  printf '%-30s %-7s %10s %9s %24s %7s %9s %s\n' case server "req/s" "p99 ms" "errors c/r/w/t/non2xx" drops \
    "vs nginx" "forks (vlmserver)"
  for c in "keep-alive|" "Connection: close|-H|Connection: close"; do
    IFS='|' read -r -a parts <<<"$c"
    name="1 KiB, ${parts[0]}"; extra=("${parts[@]:1}")
    local runs=("" "")
    for ((round = 0; round < ROUNDS; round++)); do
      for ((k = 0; k < 2; k++)); do
        i=$(((round + k) % 2))
        run=$(run_many "$MANY_CONNS" "http://127.0.0.1:${ports[i]}/small.txt" "${extra[@]}")
        runs[i]+="$run;"
      done
    done
    local v n forks
    v=$(many_median "${runs[0]}")
    n=$(many_median "${runs[1]}")
    read -r -a rv <<<"$v"
    read -r -a rn <<<"$n"
    # Keep-alive: a fork per connection at the start and one per 1000
    # requests; closed connections: one per request.
    if [ "${parts[0]}" = "keep-alive" ]; then
      forks=$(python3 -c 'import sys; rps, n, d = map(float, sys.argv[1:]); print((n + rps * d / 1000) / d)' \
        "${rv[0]}" "$MANY_CONNS" "${DURATION%s}")
    else
      forks=${rv[0]}
    fi
    printf '%-30s %-7s %10s %9s %24s %7s %9s %s\n' "$name" vlm "${rv[0]}" "${rv[1]}" \
      "${rv[2]}/${rv[3]}/${rv[4]}/${rv[5]}/${rv[6]}" "${rv[7]}" "$(ratio "${rv[0]}" "${rn[0]}")x" \
      "$([ -n "$floor_us" ] && fork_share "$forks" "$floor_us" || echo "-")"
    printf '%-30s %-7s %10s %9s %24s %7s\n' "" nginx "${rn[0]}" "${rn[1]}" \
      "${rn[2]}/${rn[3]}/${rn[4]}/${rn[5]}/${rn[6]}" "${rn[7]}"
  done
  [ -z "$floor_us" ] || echo "fork floor of this machine: ${f[0]} forks/s, $floor_us us each (bench_fork_floor)"
}

# Medians of RPS and p99 over "RUN;RUN;..." of run_many; the error counts summed.
many_median() {
  python3 -c 'import sys, statistics
runs = [r.split() for r in sys.argv[1].split(";") if r.strip()]
if not runs:
    print("0 0 0 0 0 0 0 0")
else:
    med = lambda k: statistics.median(float(r[k]) for r in runs)
    print("%.2f %.2f %s" % (med(0), med(1), " ".join(str(sum(int(r[k]) for r in runs)) for k in range(2, 8))))' "$1"
}

# "RPS P99 ERRORS;RPS P99 ERRORS;..." -> the median RPS and the median p99
# (each taken on its own), and the errors summed; "n/a CODE -" when any run
# was n/a.
median_of() {
  python3 -c 'import sys, statistics
runs = [r.split() for r in sys.argv[1].split(";") if r.strip()]
bad = [r for r in runs if r[0] == "n/a"]
if bad or not runs:
    print(" ".join(bad[0]) if bad else "0 0 0")
else:
    print("%.2f %.2f %d" % (statistics.median(float(r[0]) for r in runs),
                            statistics.median(float(r[1]) for r in runs), sum(int(r[2]) for r in runs)))' "$1"
}

# Microseconds of CPU per request: TICKS over the run's request count.
cpu_per_request() {  # cpu_per_request TICKS "RPS P99 ERRORS REQUESTS"
  awk -v ticks="$1" -v hz="$(getconf CLK_TCK)" '{ if ($4 > 0) printf "%.0f\n", ticks / hz * 1e6 / $4; else print "-" }' <<<"$2"
}

# A figure with a '!' when its run saw errors.
mark() {
  if [ "${3:-0}" != "0" ] && [ "${3:-0}" != "-" ]; then echo "$1!"; else echo "${1:--}"; fi
}

# a / b with two decimals; "-" when either is not a number.
ratio() {
  python3 -c 'import sys
try:
    a, b = float(sys.argv[1]), float(sys.argv[2]); print("%.2f" % (a / b) if b else "-")
except ValueError:
    print("-")' "$1" "$2"
}

# name, then rps p99 errors for vlmserver, nginx and lighttpd.
print_row() {
  local name=$1
  shift
  local -a f=("$@") i cells=()
  for i in 0 3 6; do
    cells+=("$(mark "${f[i]}" "${f[i + 1]}" "${f[i + 2]}")" "${f[i + 1]}")
  done
  printf '%-26s %12s %9s %12s %9s %12s %9s %9s %9s\n' "$name" "${cells[@]}" "$(ratio "${f[0]}" "${f[3]}")" \
    "$(ratio "${f[0]}" "${f[6]}")"
}

main "$@"
