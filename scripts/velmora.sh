#!/usr/bin/env bash
# The whole workbench on one machine, run by its supervisor from the shipped
# configuration (config/velmora.json in the build or installed tree); the
# modes are in usage() below.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/velmora.sh demo|up|down|status|user [TREE]
  demo [TREE]    bring the system up in a throwaway folder, send one chat as the
                 demo web app does, print the reply as it arrives, print the
                 supervisor's status, stop everything
  up [TREE]      bring it up and leave it running (state in ~/.local/state/velmora);
                 prints the URL and a sign-in link, and opens it in velmora_shell
                 where a display is
  down [TREE]    stop what "up" started, and its window
  status [TREE]  the supervisor's table of services and jobs
  user           (root) make the system user if it is missing
  help           this text
TREE is the build or installed tree (default build/release of the repository).
Started by root, the system runs as the unprivileged system user aivelmora
(VELMORA_USER names another), never as root.
VELMORA_MESSAGE replaces the demo's chat message.
EOF
}

case "${1-}" in
  demo | up | down | status | user) ;;
  help | --help | -h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/velmora.sh
mode=$1
tree_arg=${2:-$root/build/release}
service_user=${VELMORA_USER:-aivelmora}

die() { echo "velmora: $*" >&2; exit 1; }

# The supervisor's view of the web server, with its variable PORT put in:
# jq program over config/velmora.json, the port's value as $port.
web_jq() {  # web_jq TREE PROGRAM
  local port
  port=$(jq -r '.vars.PORT // empty' "$1/config/velmora.json" 2>/dev/null) || port=""
  jq -r --arg port "$port" '(.services[] | select(.name == "vlmserver")) as $web | '"$2" "$1/config/velmora.json" 2>/dev/null |
    sed "s/\${PORT}/$port/g"
}

# The port the web server listens on: what the supervisor passes with
# --port (the variable PORT of the shipped configuration), else listen.port
# of config/velmora-web.json, else the server's 8081.
web_port() {  # web_port TREE
  local port
  port=$(web_jq "$1" '$web.args as $a | ($a | index("--port")) as $i | if $i then $a[$i + 1] else empty end')
  [ -n "$port" ] || port=$(jq -r '.listen.port // 8081' "$1/config/velmora-web.json" 2>/dev/null) || port=8081
  echo "${port:-8081}"
}

# ---- root: the system runs as its own unprivileged user --------------------

ensure_user() {
  getent passwd "$service_user" >/dev/null && return 0
  command -v useradd >/dev/null || die "useradd is missing: make the user $service_user by hand"
  useradd --system --user-group --create-home --home-dir "/var/lib/$service_user" \
    --shell /usr/sbin/nologin --comment "AI Velmora system" "$service_user" ||
    die "cannot make the system user $service_user"
  echo "made the system user $service_user (home /var/lib/$service_user)"
}

as_user() {  # as_user COMMAND...: the command as the system user, in its home
  local uhome
  uhome=$(getent passwd "$service_user" | cut -d: -f6)
  # Root's own folder (a clone in /root) may be closed to the user: never its working folder.
  env -i -C "$uhome" HOME="$uhome" USER="$service_user" LOGNAME="$service_user" LANG="${LANG:-C.UTF-8}" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    ${VELMORA_MESSAGE+VELMORA_MESSAGE="$VELMORA_MESSAGE"} \
    ${VELMORA_SYSTEM_RUN+VELMORA_SYSTEM_RUN="$VELMORA_SYSTEM_RUN"} \
    setpriv --reuid="$service_user" --regid="$service_user" --init-groups --inh-caps=-all "$@"
}

# The tree as the system user reaches it: as it is, or a copy of what runs in
# its home when a folder on the way is closed to other users (such as /root).
# The copy is renewed by an "up" or "demo" while no supervisor runs from it.
user_tree() {  # user_tree TREE MODE
  local t=$1 copy uhome name
  if as_user test -x "$t/bin/vlmsupervisor" -a -r "$t/config/velmora.json" 2>/dev/null; then
    echo "$t"
    return
  fi
  uhome=$(getent passwd "$service_user" | cut -d: -f6)
  copy=$uhome/tree
  if [ -x "$copy/bin/vlmsupervisor" ] &&
    { [ "$2" = down ] || [ "$2" = status ] || [ -n "$(recorded_pid "$uhome/.local/state/velmora/supervisor/supervisor.pid")" ]; }; then
    echo "$copy"
    return
  fi
  rm -rf -- "$copy"
  mkdir -p "$copy/bin"
  for name in vlmengine vlmserver vlmsupervisor vldialog velmora_shell; do
    [ ! -e "$t/bin/$name" ] || cp -p "$t/bin/$name" "$copy/bin/"
  done
  cp -rp "$t/adapters" "$t/config" "$t/examples" "$copy/" 2>/dev/null || true
  chmod -R go-w,a+rX "$copy"
  echo "$service_user cannot read $t: running a copy in $copy" >&2
  echo "$copy"
}

# The script as the system user can read it: a copy in its home when a
# folder on the way is closed to it (a clone in /root).
user_script() {
  local uhome dest
  if as_user test -r "$self" 2>/dev/null; then
    echo "$self"
    return
  fi
  uhome=$(getent passwd "$service_user" | cut -d: -f6)
  dest=$uhome/scripts/velmora.sh
  mkdir -p "$uhome/scripts"
  cp "$self" "$dest.new" && chmod 0755 "$dest.new" && mv -f "$dest.new" "$dest" ||
    die "cannot copy the script to $dest"
  echo "$dest"
}

# ---- the system's own processes -------------------------------------------
# Known by what was recorded when they started: supervisor.pid, the services'
# pid files (pid, then start time) and php-fpm's own pid file. A live pid
# counts only while it is the process recorded, one that started no later
# than its record; a pid taken since by another program is not ours.

clk_tck=$(getconf CLK_TCK 2>/dev/null || echo 100)
boot_s=$(awk '$1 == "btime" { print $2 }' /proc/stat)

proc_start() {  # proc_start PID: its start in Unix seconds, nothing when it is gone
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  [ "$1" != Z ] && echo $((boot_s + ${20} / clk_tck))
  return 0
}

recorded_pid() {  # recorded_pid FILE: the live process it names, or nothing
  local pid="" when="" start
  { read -r pid && read -r when; } 2>/dev/null <"$1" || true
  [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] || return 0
  # Without a start time on line 2, the file's own time: it is written just after the start.
  [[ $when =~ ^[0-9]+$ ]] || when=$(stat -c %Y "$1" 2>/dev/null) || return 0
  start=$(proc_start "$pid")
  [ -n "$start" ] && [ "$start" -le $((when + 2)) ] && echo "$pid"
  return 0
}

# The processes that ROOTS started: the roots, every process of a session or
# process group that one of them leads (also once the leader is gone: no new
# process gets the id of a live session or group), and their descendants.
# KNOWN is what an earlier scan found, "p PID START" per process and
# "g ID START" per session or group with its leader's start (clock ticks
# since boot); the scan prints it anew. Our own session is left out.
own_sid=$(awk '{ sub(/.*\) /, ""); print $4 }' /proc/$$/stat)
process_scan() {  # process_scan KNOWN ROOTS
  cat /proc/[0-9]*/stat 2>/dev/null | KNOWN=$1 ROOTS=$2 awk -v own="$own_sid" '
    BEGIN {
      n = split(ENVIRON["KNOWN"], k, "\n")
      for (i = 1; i <= n; i++) {
        split(k[i], f, " ")
        if (f[1] == "p") kp[f[2]] = f[3]; else if (f[1] == "g") kg[f[2]] = f[3]
      }
      n = split(ENVIRON["ROOTS"], r, "[ \n]+")
      for (i = 1; i <= n; i++) root[r[i]] = 1
    }
    {
      pid = $1; sub(/.*\) /, ""); split($0, f, " ")
      st[pid] = f[1]; pp[pid] = f[2]; pg[pid] = f[3]; sid[pid] = f[4]; start[pid] = f[20]
    }
    END {
      for (p in kp) if (!(p in start) || start[p] != kp[p] || st[p] == "Z") delete kp[p]
      for (g in kg) if ((g in start) && start[g] != kg[g]) delete kg[g]
      for (p in root) if ((p in start) && st[p] != "Z") kp[p] = start[p]
      do {
        more = 0
        for (p in start) {
          if ((p in kp) || st[p] == "Z" || sid[p] == own) continue
          if ((sid[p] in kg) || (pg[p] in kg) || (pp[p] in kp)) { kp[p] = start[p]; more = 1 }
        }
        for (p in kp) if ((sid[p] == p || pg[p] == p) && !(p in kg)) { kg[p] = start[p]; more = 1 }
      } while (more)
      for (p in kp) print "p", p, kp[p]
      for (g in kg) print "g", g, kg[g]
    }'
}

# What is left of the shell's window: what an earlier scan found of it.
shell_scan() { process_scan "$1" ""; }  # shell_scan KNOWN

scan_pids() { awk '$1 == "p" { print $2 }' <<<"$1"; }  # scan_pids KNOWN

# Kills what is left of the system (or what SCAN names), naming it; false
# when there was some. What is still ending on its own gets GRACE seconds
# first (2).
kill_left() {  # kill_left WHAT [KNOWN [SCAN [GRACE]]]
  local known=${2-} scan=${3:-system_scan} left deadline=$((SECONDS + ${4:-2}))
  while :; do
    known=$("$scan" "$known")
    left=$(scan_pids "$known")
    [ -n "$left" ] || return 0
    [ $SECONDS -lt $deadline ] || break
    sleep 0.1
  done
  echo "velmora: $1: pids" $left "(killed)" >&2
  # shellcheck disable=SC2086
  kill -KILL $left 2>/dev/null || true
  return 1
}

# What a program prints beside its log (the supervisor's and the shell's
# output) is private and bounded: each run writes a file of its own in a
# folder only we may enter, FILE.1 to FILE.3 keep the three runs before.
private_dir() {  # private_dir DIR
  mkdir -p "$1" && chmod 0700 "$1" || die "cannot make $1 a folder only $(id -un) may enter"
}

fresh_out() {  # fresh_out FILE
  local i
  private_dir "$(dirname "$1")"
  for i in 2 1; do
    [ ! -e "$1.$i" ] || mv -f "$1.$i" "$1.$((i + 1))"
  done
  [ ! -e "$1" ] || mv -f "$1" "$1.1"
  (umask 077 && : >"$1")
  chmod 0600 "$1" "$1".[123] 2>/dev/null || true
}

# The desktop shell window "up" opens, known by its pid file (shell_pidfile)
# and the session it runs in (shell_sessionfile, its leader's pid), on the
# page at $url of $tree.
close_shell() {
  local pid leader known
  [ -f "$shell_pidfile" ] || return 0
  pid=$(recorded_pid "$shell_pidfile")
  leader=$(recorded_pid "$shell_sessionfile")
  # Noted before it closes: what it started (its helpers, its session bus
  # and what that bus started) must end with it.
  known=$(process_scan "" "$pid $leader")
  if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
    echo "closed the velmora_shell window (pid $pid)"
  fi
  rm -f "$shell_pidfile" "$shell_sessionfile"
  kill_left "left behind after the velmora_shell window closed" "$known" shell_scan 10
}

# Whether a program on the display would find no session bus: GLib would
# then start one (dbus-launch --autolaunch) that outlives the shell, with
# the accessibility bus and its registry.
no_session_bus() {
  [ -z "${DBUS_SESSION_BUS_ADDRESS-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]
}

open_shell() {
  [ -n "${DISPLAY-}${WAYLAND_DISPLAY-}" ] && [ -x "$tree/bin/velmora_shell" ] || return 0
  local pid out bus=() deadline=$((SECONDS + 10))
  pid=$(recorded_pid "$shell_pidfile")
  if [ -n "$pid" ]; then
    echo "velmora_shell is open already (pid $pid)"
    return 0
  fi
  out=$(dirname "$shell_pidfile")/shell.out
  fresh_out "$out"
  # Without a session bus the shell gets one of its own, which ends with it.
  if no_session_bus && command -v dbus-run-session >/dev/null; then
    bus=(dbus-run-session --)
  fi
  rm -f "$shell_pidfile" "$shell_pidfile.new"
  # The shell's pid is the one its starter writes before it becomes the shell.
  setsid "${bus[@]}" bash -c 'echo "$$" >"$0.new" && exec "$@"' "$shell_pidfile" \
    "$tree/bin/velmora_shell" --url "$url" >>"$out" 2>&1 </dev/null &
  printf '%s\n%s\n' "$!" "$(date +%s)" >"$shell_sessionfile"
  until pid=$(cat "$shell_pidfile.new" 2>/dev/null) && [ -n "$pid" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$!" 2>/dev/null; then
      echo "velmora: velmora_shell did not start; see $out" >&2
      return 0
    fi
    sleep 0.05
  done
  printf '%s\n%s\n' "$pid" "$(date +%s)" >"$shell_pidfile"
  rm -f "$shell_pidfile.new"
  echo "opened in velmora_shell (pid $pid)"
}

if [ "$(id -u)" -eq 0 ]; then
  tree=$(cd "$tree_arg" 2>/dev/null && pwd) || die "no tree at $tree_arg (build first: scripts/setup.sh run)"
  [ "$service_user" != root ] && [ "$(getent passwd "$service_user" | cut -d: -f3)" != 0 ] ||
    die "VELMORA_USER must name an unprivileged user, not $service_user"
  ensure_user
  [ "$mode" = user ] && exit 0
  tree=$(user_tree "$tree" "$mode")
  echo "(the system runs as the user $service_user)"
  # The shell window belongs to whoever sits at the display: it stays out here.
  rc=0
  as_user bash "$(user_script)" "$mode" "$tree" || rc=$?
  shell_pidfile=$HOME/.local/state/velmora/shell.pid
  shell_sessionfile=$HOME/.local/state/velmora/shell.session
  url=http://127.0.0.1:$(web_port "$tree")/
  if [ "$mode" = up ] && [ "$rc" -eq 0 ]; then
    open_shell
  elif [ "$mode" = down ]; then
    close_shell || rc=1
  fi
  exit "$rc"
fi

[ "$mode" != user ] || die "only root makes the system user"
tree=$(cd "$tree_arg" 2>/dev/null && pwd) || die "no tree at $tree_arg (build first: scripts/setup.sh run)"
conf=$tree/config/velmora.json
sup=$tree/bin/vlmsupervisor
port=$(web_port "$tree")
url=http://127.0.0.1:$port/
data=$HOME/.local/state/velmora
shell_pidfile=$data/shell.pid
shell_sessionfile=$data/shell.session
services_wait_s=30
reply_wait_s=60

need_tools() {
  [ -x "$sup" ] && [ -f "$conf" ] || die "no supervisor or configuration in $tree (build first)"
  local t health
  for t in curl jq perl; do
    command -v "$t" >/dev/null || die "$t is missing (apt-get install $t)"
  done
  compgen -G '/usr/sbin/php-fpm*' >/dev/null || die "php-fpm is missing (apt-get install php-fpm)"
  # The web server's port and its health check must agree, or every start
  # ends in a restart loop: the shipped configuration gives both \${PORT}.
  health=$(web_jq "$tree" '$web.health.url // empty')
  case "$health" in
    "" | *":$port/"*) ;;
    *) die "the web server listens on port $port but its health check asks $health (config/velmora.json): give both the port of the variable PORT, \${PORT}" ;;
  esac
  local held
  for held in $(web_jq "$tree" '$web.listen[]?.port'); do
    [ "$held" = "$port" ] ||
      die "the web server listens on port $port but the supervisor holds port $held for it (listen in config/velmora.json): give both the port of the variable PORT, \${PORT}"
  done
}

ctl() { "$sup" ctl "$@" --config "$conf"; }

# "name state pid health restarts" per service row of "ctl status".
service_rows() {
  awk '/^service /{t=1; next} t && /^$/{t=0} t { print $1, $2, $3, $4, $5 }' <<<"$1"
}

service_count() {
  "$sup" check --config "$conf" | awk '/services, in start order:/{s=1;next} /^  jobs:/{s=0} s' | wc -l
}

# The address of the web server's that something else holds, as a URL;
# nothing when all are free. Binding is the only sure test: a program may
# listen without answering HTTP. Each address the supervisor holds for the
# server counts (another user's listener on [::1] would get the browser's
# localhost); one the machine lacks is passed over, as the supervisor does.
port_taken() {
  local host
  for host in $(web_jq "$tree" '$web.listen[]?.host' 2>/dev/null || true) 127.0.0.1; do
    perl -MSocket=:all -MErrno -e 'my ($host, $port) = @ARGV;
      my ($family, $addr) = $host =~ /:/ ? (PF_INET6, pack_sockaddr_in6($port, inet_pton(AF_INET6, $host)))
                                         : (PF_INET, pack_sockaddr_in($port, inet_aton($host)));
      socket(S, $family, SOCK_STREAM, 0) or exit($family == PF_INET6 ? 0 : 2);
      setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1);
      exit(bind(S, $addr) || $!{EADDRNOTAVAIL} ? 0 : 1)' "$host" "$port" && continue
    case "$host" in *:*) echo "http://[$host]:$port/" ;; *) echo "http://$host:$port/" ;; esac
    return 0
  done
}

# Who holds the port, as " (...)": the user of the listening socket, and its
# process where we may see it (our own, or all of them as root).
port_holder() {
  local uid inode name pid fd
  read -r uid inode < <(awk -v port="$(printf ':%04X' "$port")" \
    'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { print $8, $10; exit }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null) || return 0
  name=$(getent passwd "$uid" | cut -d: -f1) || true
  fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" -print -quit 2>/dev/null) || true
  pid=${fd#/proc/}
  pid=${pid%%/*}
  if [ -n "$pid" ]; then
    echo " (user ${name:-?}, uid $uid, pid $pid: $(tr -s '\000-\037' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80 | sed 's/ *$//'))"
  else
    echo " (user ${name:-?}, uid $uid; its process is not visible to $(id -un))"
  fi
}

# What keeps us from writing the state folder, in one line; nothing when all is well.
state_dir_problem() {
  local d p me
  me="$(id -un) (uid $(id -u))"
  for d in "$data" "$data/supervisor" "$data/logs" "$data/web" "$data/php" "$data/engine"; do
    if [ -e "$d" ] || [ -L "$d" ]; then
      [ -d "$d" ] || { echo "$d is not a folder"; return; }
      [ -w "$d" ] && [ -x "$d" ] ||
        { echo "$d is not writable by $me: $(stat -c 'owner %U (uid %u), mode %a' "$d")"; return; }
    elif [ "$d" = "$data" ]; then
      p=$(dirname "$d")
      while [ ! -e "$p" ]; do p=$(dirname "$p"); done
      [ -d "$p" ] && [ -w "$p" ] && [ -x "$p" ] ||
        { echo "$d cannot be made: $p is not writable by $me: $(stat -c 'owner %U (uid %u), mode %a' "$p")"; return; }
    fi
  done
  [ ! -e "$data/supervisor.out" ] || [ -w "$data/supervisor.out" ] ||
    echo "$data/supervisor.out is not writable by $me: $(stat -c 'owner %U (uid %u), mode %a' "$data/supervisor.out")"
}

# The processes of this system: what its recorded processes started.
system_scan() {  # system_scan KNOWN
  local f
  process_scan "$1" "$(for f in "$data/supervisor/supervisor.pid" "$data"/supervisor/pids/*.pid "$data/php/php-fpm.pid"; do
    [ ! -f "$f" ] || recorded_pid "$f"
  done)"
}

# Pid files of services that outlived the supervisor that started them.
live_service_pids() {
  local f
  for f in "$data"/supervisor/pids/*.pid; do
    [ ! -f "$f" ] || recorded_pid "$f"
  done
  return 0
}

supervisor_pid() { recorded_pid "$data/supervisor/supervisor.pid"; }

# The failure of one service: its row, its last exit and the end of its log.
report_service() {  # report_service NAME STATUS
  local name=$1 status=$2 log
  echo "velmora: service $name is $(service_rows "$status" | awk -v n="$name" '$1 == n { print $2 }'):" >&2
  awk '/^service /{print; t=1; next} t && /^$/{t=0} t' <<<"$status" | awk -v n="$name" 'NR == 1 || $1 == n' >&2
  echo "--- what the supervisor says of it:" >&2
  grep -F "service \"$name\":" "$data/logs/supervisor.log" 2>/dev/null | tail -n 5 >&2 || true
  for log in "$data/logs/$name.log" "$data/logs/$name.health.log" $([ "$name" != php-fpm ] || echo "$data/php/php-fpm.log"); do
    [ -s "$log" ] || continue
    echo "--- the last lines of $log:" >&2
    tail -n 12 "$log" >&2
  done
}

# Waits until every service runs and the page answers. Stops at once when a
# service has failed or is restarting after a crash, or the supervisor ended.
wait_running() {  # wait_running [SUPERVISOR_PID]
  local deadline=$((SECONDS + services_wait_s)) status rows want bad
  want=$(service_count)
  while :; do
    status=$(ctl status 2>/dev/null) || status=""
    rows=$(service_rows "$status")
    bad=$(awk '$2 == "failed" || $2 == "backoff" { print $1; exit }' <<<"$rows")
    if [ -n "$bad" ]; then
      report_service "$bad" "$status"
      return 1
    fi
    [ -n "$rows" ] && [ "$(wc -l <<<"$rows")" -eq "$want" ] && ! awk '$2 != "running" { bad = 1 } END { exit !bad }' <<<"$rows" && break
    if [ -n "${1-}" ] && ! kill -0 "$1" 2>/dev/null; then
      echo "velmora: the supervisor ended:" >&2
      tail -n 12 "$data/supervisor.out" >&2 2>/dev/null || true
      return 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "velmora: the services did not all start within ${services_wait_s} s:" >&2
      echo "$status" >&2
      return 1
    fi
    sleep 0.2
  done
  # Running is not yet listening: wait for the page itself.
  until curl -fsS -o /dev/null "$url" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "velmora: the web app does not answer at $url" >&2; return 1; }
    sleep 0.1
  done
}

# Stops the supervisor (and with it every service) and checks that nothing
# of the system is left; what is left is killed and named. The system's
# processes are noted before the stop, while their records are there, and
# while it lasts.
stop_system() {
  local pid start deadline=$((SECONDS + 60)) known
  pid=$(supervisor_pid)
  start=$([ -z "$pid" ] || proc_start "$pid")
  known=$(system_scan "")
  ctl shutdown >/dev/null 2>&1 || [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
  while [ -n "$pid" ] && [ "$(proc_start "$pid")" = "$start" ] && [ $SECONDS -lt $deadline ]; do
    known=$(system_scan "$known")
    sleep 0.1
  done
  kill_left "left behind after the supervisor stopped" "$known" || return 1
  echo "stopped: the supervisor and every service it started are gone"
}

start_supervisor() {
  fresh_out "$data/supervisor.out"
  setsid "$sup" run --config "$conf" >>"$data/supervisor.out" 2>&1 </dev/null &
  sup_pid=$!
}

# The app's address with a one-time sign-in link, signed with the secret that
# the web app keeps in the state folder STATE_DIR.
signin_link() {
  "$tree/config/bin/velmora-signin-link" "$1" "$url"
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

demo() {
  need_tools
  local taken
  taken=$(port_taken)
  [ -z "$taken" ] || die "$taken is taken$(port_holder) (is the system up? scripts/velmora.sh down)"
  # Globals: the exit trap runs after this function has returned.
  home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
  # shellcheck disable=SC2317
  finish() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "${sup_pid-}" ]; then
      stop_system || rc=1
    fi
    [ "$rc" -eq 0 ] || { echo "--- supervisor log:" >&2; tail -n 20 "$data/supervisor.out" "$data/logs/supervisor.log" >&2 2>/dev/null || true; }
    case "$home" in */velmora-demo.*) rm -rf -- "$home" ;; esac
    exit $rc
  }
  trap finish EXIT
  trap 'exit 130' INT TERM
  export HOME=$home
  data=$HOME/.local/state/velmora
  echo "starting the system in $home: $sup run --config $conf"
  start_supervisor
  wait_running "$sup_pid" || exit 1
  echo "every service is running; the demo web app is at $url"
  echo
  chat "${VELMORA_MESSAGE:-Hello, Velmora: is the whole workbench up?}" "$home/cookies"
  echo
  ctl status
  echo
}

up() {
  need_tools
  local problem
  problem=$(state_dir_problem)
  [ -z "$problem" ] || die "the state folder cannot be used: $problem"
  local status rows want missing name started="" taken
  if ctl ping >/dev/null 2>&1; then
    status=$(ctl status)
    rows=$(service_rows "$status")
    missing=$(awk '$2 != "running" && $2 != "starting" { print $1 }' <<<"$rows")
    if [ -z "$missing" ]; then
      echo "already running"
    else
      for name in $missing; do
        echo "service $name is $(awk -v n="$name" '$1 == n { print $2 }' <<<"$rows"): starting it"
        ctl start "$name" >/dev/null
        started="$started $name"
      done
      if ! wait_running; then
        for name in $started; do ctl stop "$name" >/dev/null 2>&1 || true; done
        die "could not start$started; stopped it again (the rest of the system runs on)"
      fi
    fi
  else
    if [ -n "$(live_service_pids)" ]; then
      echo "the supervisor is gone but its services run: starting a supervisor that takes them over"
    else
      taken=$(port_taken)
      [ -z "$taken" ] || die "$taken is taken by something else$(port_holder)"
      echo "starting the system (state in $data)"
    fi
    start_supervisor
    if ! wait_running "$sup_pid"; then
      stop_system >&2 || true
      die "the system did not start; what it had started is stopped again"
    fi
  fi
  echo "the workbench is up: $url   (stop it with: scripts/velmora.sh down)"
  echo "sign in (once) with: $(signin_link "$data")"
  open_shell
}

down() {
  [ -x "$sup" ] || die "no supervisor in $tree"
  local rc=0
  close_shell || rc=1
  if ! ctl ping >/dev/null 2>&1; then
    if [ -n "$(live_service_pids)" ]; then
      # A new supervisor takes the services over and stops them in order.
      echo "the supervisor is gone but its services run: taking them over to stop them"
      start_supervisor
      local deadline=$((SECONDS + 20))
      until ctl ping >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] && kill -0 "$sup_pid" 2>/dev/null || break
        sleep 0.1
      done
    else
      kill_left "not running, but processes of it are left" || exit 1
      echo "not running"
      exit "$rc"
    fi
  fi
  stop_system || rc=1
  exit $rc
}

status() {
  [ -x "$sup" ] || die "no supervisor in $tree"
  if ! ctl ping >/dev/null 2>&1; then
    [ -z "$(live_service_pids)" ] || die "the services run without their supervisor: \`up\` takes them over"
    die "the system is not running (start it with: scripts/velmora.sh up)"
  fi
  ctl status
}

case "$mode" in
  demo) demo ;;
  up) up ;;
  down) down ;;
  status) status ;;
esac
