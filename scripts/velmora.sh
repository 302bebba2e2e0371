#!/usr/bin/env bash
# The whole workbench on one machine, run by its supervisor from the shipped
# configuration (config/velmora.json in the build or installed tree).
#   scripts/velmora.sh demo [TREE]   bring the system up in a throwaway folder,
#                                    send one chat as the demo web app does,
#                                    print the reply as it arrives, print the
#                                    supervisor's status, stop everything
#   scripts/velmora.sh up [TREE]     bring it up and leave it running (state in
#                                    ~/.local/state/velmora); prints the URL and
#                                    opens it in velmora_shell where a display is
#   scripts/velmora.sh down [TREE]   stop what "up" started
#   scripts/velmora.sh status [TREE]
# TREE is the build or installed tree (default build/release of the repository).
# VELMORA_MESSAGE replaces the demo's chat message.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-demo}
tree=$(cd "${2:-$root/build/release}" 2>/dev/null && pwd) || {
  echo "velmora: no tree at ${2:-$root/build/release} (build first: scripts/setup.sh run)" >&2
  exit 1
}
conf=$tree/config/velmora.json
sup=$tree/bin/vlmsupervisor
port=$(jq -r '.listen.port // 8081' "$tree/config/velmora-web.json" 2>/dev/null || echo 8081)
url=http://127.0.0.1:$port/
services_wait_s=30
reply_wait_s=60

die() { echo "velmora: $*" >&2; exit 1; }

need_tools() {
  [ -x "$sup" ] && [ -f "$conf" ] || die "no supervisor or configuration in $tree (build first)"
  local t
  for t in curl jq; do
    command -v "$t" >/dev/null || die "$t is missing (apt-get install $t)"
  done
  compgen -G '/usr/sbin/php-fpm*' >/dev/null || die "php-fpm is missing (apt-get install php-fpm)"
}

ctl() { "$sup" ctl "$@" --config "$conf"; }

# Every service row of "ctl status" in state running (and none missing).
all_running() {
  local status want
  status=$(ctl status 2>/dev/null) || return 1
  want=$("$sup" check --config "$conf" | awk '/services, in start order:/{s=1;next} /^  jobs:/{s=0} s' | wc -l)
  awk -v want="$want" '
    /^service /{t=1; next} t && /^$/{t=0} t { n++; if ($2 != "running") bad=1 }
    END { exit !(n == want && n > 0 && !bad) }' <<<"$status"
}

wait_running() {
  local deadline=$((SECONDS + services_wait_s))
  until all_running; do
    [ $SECONDS -lt $deadline ] || { ctl status >&2 || true; die "the services did not all start within ${services_wait_s} s"; }
    [ -z "${1-}" ] || kill -0 "$1" 2>/dev/null || die "the supervisor ended"
    sleep 0.2
  done
  # Running is not yet listening: wait for the page itself.
  until curl -fsS -o /dev/null "$url" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || die "the web app does not answer at $url"
    sleep 0.1
  done
}

# The app's address with a one-time sign-in link, signed with the secret that
# the web app keeps in the state folder STATE_DIR.
signin_link() {
  "$tree/config/bin/velmora-signin-link" "$1" "$url"
}

port_free() {
  ! curl -s -o /dev/null --max-time 2 "$url" 2>/dev/null
}

# One chat the way the page does it: a session, chat.php queues the message,
# bridge.php is polled with the offset until the reply is done.
chat() {
  local message=$1 jar=$2 queued token agent offset=0 answer chunk done=false pieces=0 native=0
  local deadline=$((SECONDS + reply_wait_s)) head
  curl -fsS -c "$jar" -b "$jar" -o /dev/null "$(signin_link "$HOME/.local/state/velmora")"
  echo "> $message"
  queued=$(curl -fsS -c "$jar" -b "$jar" -H 'Content-Type: application/json' -H "Origin: ${url%/}" \
    -d "$(jq -cn --arg m "$message" '{message: $m}')" "${url}chat.php")
  token=$(jq -r '.token // empty' <<<"$queued")
  agent=$(jq -r '.agent // empty' <<<"$queued")
  [ -n "$token" ] || die "chat.php did not queue the message: $queued"
  echo "(queued as $token for the $agent loop; the reply as it arrives:)"
  head=$(mktemp)
  while [ "$done" != true ]; do
    [ $SECONDS -lt $deadline ] || { rm -f "$head"; die "no complete reply within ${reply_wait_s} s"; }
    answer=$(curl -fsS -b "$jar" -D "$head" -H 'Content-Type: application/json' -H "Origin: ${url%/}" \
      -d "$(jq -cn --arg t "$token" --argjson o "$offset" --arg a "$agent" '{mode: "poll", token: $t, offset: $o, agent: $a}')" \
      "${url}bridge.php")
    { read -r offset; read -r done; read -r chunk; } < <(jq -r '.offset // 0, .done // false, (.chunk // "" | @base64)' <<<"$answer")
    if [ -n "$chunk" ]; then
      base64 -d <<<"$chunk"
      pieces=$((pieces + 1))
      grep -qi '^x-vlm-native: bridge-poll' "$head" && native=$((native + 1))
    fi
    [ "$done" = true ] || sleep 0.05
  done
  rm -f "$head"
  echo "(reply complete: $pieces pieces, $native of them answered by vlmserver itself)"
}

# Processes that carry this run's mark in their environment.
marked_pids() {
  grep -lzxF "VELMORA_SYSTEM_RUN=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' | grep -vx "$$" || true
}

stop_supervisor() {  # stop_supervisor PID
  local pid=$1 deadline=$((SECONDS + 30))
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

demo() {
  need_tools
  port_free || die "$url is taken (is the system up? scripts/velmora.sh down)"
  local left fpm
  # Globals: the exit trap runs after this function has returned.
  home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
  mark=$$.$RANDOM
  # shellcheck disable=SC2317
  finish() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "${sup_pid-}" ]; then
      fpm=$(cat "$home/.local/state/velmora/php/php-fpm.pid" 2>/dev/null || true)
      stop_supervisor "$sup_pid"
      # php-fpm writes its process title over its environment: its pid file names it.
      left=$(marked_pids "$mark"; [ -n "$fpm" ] && kill -0 "$fpm" 2>/dev/null && echo "$fpm" || true)
      if [ -n "$left" ]; then
        echo "velmora: left behind after the supervisor stopped: pids" $left "(killed)" >&2
        kill -KILL $left 2>/dev/null || true
        rc=1
      else
        echo "stopped: the supervisor and every service it started are gone"
      fi
    fi
    [ "$rc" -eq 0 ] || { echo "--- supervisor log:" >&2; tail -n 20 "$home/supervisor.out" "$home/.local/state/velmora/logs/supervisor.log" >&2 2>/dev/null || true; }
    case "$home" in */velmora-demo.*) rm -rf -- "$home" ;; esac
    exit $rc
  }
  trap finish EXIT
  trap 'exit 130' INT TERM
  export HOME=$home
  echo "starting the system in $home: $sup run --config $conf"
  # The mark lets the stop find anything of this system that outlived it.
  VELMORA_SYSTEM_RUN=$mark "$sup" run --config "$conf" >"$home/supervisor.out" 2>&1 &
  sup_pid=$!
  wait_running "$sup_pid"
  echo "every service is running; the demo web app is at $url"
  echo "sign in (once) with: $(signin_link "$HOME/.local/state/velmora")"
  echo
  chat "${VELMORA_MESSAGE:-Hello, Velmora: is the whole workbench up?}" "$home/cookies"
  echo
  ctl status
  echo
}

up() {
  need_tools
  local data=$HOME/.local/state/velmora
  if all_running; then
    echo "already running"
  else
    port_free || die "$url is taken by something else"
    mkdir -p "$data"
    echo "starting the system (state in $data)"
    setsid "$sup" run --config "$conf" >>"$data/supervisor.out" 2>&1 </dev/null &
    wait_running "$!"
  fi
  echo "the workbench is up: $url   (stop it with: scripts/velmora.sh down)"
  echo "sign in (once) with: $(signin_link "$data")"
  if [ -n "${DISPLAY-}${WAYLAND_DISPLAY-}" ] && [ -x "$tree/bin/velmora_shell" ]; then
    setsid "$tree/bin/velmora_shell" --url "$url" >>"$data/shell.out" 2>&1 </dev/null &
    echo "opened in velmora_shell (pid $!)"
  fi
}

down() {
  [ -x "$sup" ] || die "no supervisor in $tree"
  local pidfile=$HOME/.local/state/velmora/supervisor/supervisor.pid pid deadline=$((SECONDS + 60))
  pid=$(cat "$pidfile" 2>/dev/null || true)
  ctl shutdown >/dev/null || die "the system is not running"
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  echo "stopped"
}

case "$mode" in
  demo) demo ;;
  up) up ;;
  down) down ;;
  status) ctl status ;;
  *) echo "usage: scripts/velmora.sh demo|up|down|status [TREE]" >&2; exit 2 ;;
esac
