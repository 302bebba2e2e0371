#!/usr/bin/env bash
# Side-by-side supervisor benchmark, run by hand (not in CI): vlmsupervisor,
# supervisord, runit (runsvdir), s6 (s6-svscan) and daemontools (svscan) each
# watch the same SERVICES long-running services (a copy of sleep named
# "benchsvc", started through the same sh script by all five; s6's also
# reports readiness, see below). Each
# is started by this script with its own configuration and service folders in
# a temporary folder and stopped at the end; /etc/service and the system's own
# services are never touched. bench/sup_measure.py reads /proc and prints one
# table: idle CPU and wake-ups of the supervisor's own processes (for runit,
# s6 and daemontools their per-service runsv / s6-supervise / supervise too,
# for vlmsupervisor the one log relay that writes its services' logs)
# over IDLE_SECONDS with all five idle at once, their PSS, the restart latency
# after kill -9 (KILLS kills, no delay and 1 s minimum delay), and the median
# time of STATUS_RUNS status queries.
#
#   bench/supervisor.sh [TREE]                # TREE: a built tree, build/release by default
#   VLMSUPERVISOR=/path/to/vlmsupervisor IDLE_SECONDS=20 KILLS=10 bench/supervisor.sh
#
# Restart delays:
#   none: a kill of a service that has run for a while. vlmsupervisor has
#     backoff_min_s 0; supervisord (autorestart, startsecs 1) has no delay for
#     an exited RUNNING program (it reaps at once and spawns on its next
#     once-a-second tick); runsv, s6-supervise and supervise restart
#     at once when the last start is more than 1 s ago (s6-supervise only for a
#     service that reported itself ready, so the s6 services write the
#     readiness line to notification-fd 3 before they exec the program).
#   1 s: each measured kill hits a service started a moment before (kill, wait
#     for the new process, kill that one). vlmsupervisor gets backoff_min_s =
#     backoff_max_s = 1 by a reload; supervisord puts a program that dies
#     within startsecs (1) into BACKOFF for 1 s (its first retry); runsv waits
#     1 s after a run shorter than 1 s, s6-supervise and supervise keep 1 s
#     between two starts. Nothing else differs between the two runs.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
IDLE_SECONDS=${IDLE_SECONDS:-120}
KILLS=${KILLS:-30}
STATUS_RUNS=${STATUS_RUNS:-20}
SERVICES=${SERVICES:-20}
VLMSUPERVISOR=${VLMSUPERVISOR:-}
PYTHON=${PYTHON:-python3}

die() { echo "supervisor.sh: $*" >&2; exit 1; }

WORK=""
POLICY_RC=""
ROOTS=()
cleanup() {
  [ -n "$POLICY_RC" ] && rm -f "$POLICY_RC"
  [ -n "$WORK" ] || return 0
  exec 2>/dev/null  # bash's notes on the supervisors it sees killed
  local pid i
  # The two that stop their services themselves get the chance first.
  for pid in "${ROOTS[@]:0:2}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in $(seq 1 50); do
    kill -0 "${ROOTS[0]:-0}" 2>/dev/null || kill -0 "${ROOTS[1]:-0}" 2>/dev/null || break
    sleep 0.1
  done
  "$PYTHON" "$REPO/bench/sup_measure.py" kill "$WORK/bin/benchsvc" "${ROOTS[@]}" 2>/dev/null || true
  for pid in "${ROOTS[@]}"; do { wait "$pid" || true; } 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

install_missing() {
  local missing=()
  command -v supervisord >/dev/null && command -v supervisorctl >/dev/null || missing+=(supervisor)
  command -v runsvdir >/dev/null && command -v sv >/dev/null || missing+=(runit)
  command -v s6-svscan >/dev/null && command -v s6-svstat >/dev/null || missing+=(s6)
  command -v svscan >/dev/null && command -v svstat >/dev/null || missing+=(daemontools)
  command -v setsid >/dev/null || missing+=(util-linux)
  command -v "$PYTHON" >/dev/null || missing+=(python3)
  if [ -z "$VLMSUPERVISOR" ]; then
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
  fi
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -eq 0 ] || die "missing: ${missing[*]} (apt-get install ${missing[*]}, or run as root)"
  # Installing supervisor or runit must not start the system's own instance.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    POLICY_RC=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$POLICY_RC"
    chmod 755 "$POLICY_RC"
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  if [ -n "$POLICY_RC" ]; then rm -f "$POLICY_RC"; POLICY_RC=""; fi
}

build_vlmsupervisor() {
  [ -n "$VLMSUPERVISOR" ] || VLMSUPERVISOR=$(tree_program "$TREE" vlmsupervisor)
  [ -x "$VLMSUPERVISOR" ] || die "no vlmsupervisor at $VLMSUPERVISOR"
  VLMSUPERVISOR=$(realpath "$VLMSUPERVISOR")
}

names() { local i; for i in $(seq 1 "$SERVICES"); do printf 'svc%02d\n' "$i"; done; }

# Starts a supervisor in a session of its own; its pid goes to ROOTS.
start() {
  local log=$1
  shift
  setsid "$@" </dev/null >"$log" 2>&1 &
  ROOTS+=($!)
}

make_services() {
  mkdir -p "$WORK/bin"
  cp /bin/sleep "$WORK/bin/benchsvc"
  printf '#!/bin/sh\nexec %s infinity\n' "$WORK/bin/benchsvc" >"$WORK/svc-run"
  chmod 755 "$WORK/svc-run"
  # s6-supervise restarts at once only a service that said it is ready.
  printf '#!/bin/sh\nprintf "\\n" >&3\nexec 3>&- %s infinity\n' "$WORK/bin/benchsvc" >"$WORK/svc-run-s6"
  chmod 755 "$WORK/svc-run-s6"
  local tool n
  for tool in runit s6 daemontools; do
    for n in $(names); do
      mkdir -p "$WORK/$tool/service/$n"
      cp "$WORK/svc-run" "$WORK/$tool/service/$n/run"
    done
  done
  for n in $(names); do
    cp "$WORK/svc-run-s6" "$WORK/s6/service/$n/run"
    echo 3 >"$WORK/s6/service/$n/notification-fd"
  done
}

# vlm_config BACKOFF_S: the configuration with that minimum and maximum delay.
vlm_config() {
  local backoff=$1 n first=1
  printf '{"state_dir":"%s","services":[\n' "$WORK/vlm/state"
  for n in $(names); do
    [ $first -eq 1 ] || printf ',\n'
    first=0
    printf ' {"name":"%s","command":"%s","restart":"always","backoff_min_s":%d,"backoff_max_s":%d,' \
      "$n" "$WORK/svc-run" "$backoff" "$backoff"
    printf '"stable_after_s":1,"max_restarts":1000000,"restart_window_s":1}'
  done
  printf '\n]}\n'
}

start_vlmsupervisor() {
  mkdir -p "$WORK/vlm"
  vlm_config 0 >"$WORK/vlm/config.json"
  vlm_config 1 >"$WORK/vlm/config-1s.json"
  start "$WORK/vlm/out.log" "$VLMSUPERVISOR" run --config "$WORK/vlm/config.json"
}

start_supervisord() {
  local d="$WORK/supervisord" n
  mkdir -p "$d/logs"
  {
    cat <<EOF
[unix_http_server]
file=$d/supervisor.sock
chmod=0700
[supervisord]
nodaemon=true
logfile=$d/supervisord.log
pidfile=$d/supervisord.pid
childlogdir=$d/logs
user=root
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[supervisorctl]
serverurl=unix://$d/supervisor.sock
EOF
    for n in $(names); do
      printf '[program:%s]\ncommand=%s\nautorestart=true\nstartsecs=1\nstartretries=1000000\n' "$n" "$WORK/svc-run"
    done
  } >"$d/supervisord.conf"
  start "$d/out.log" supervisord -n -c "$d/supervisord.conf"
}

# The JSON plan that sup_measure.py runs.
write_plan() {
  "$PYTHON" - "$WORK/plan.json" "$WORK" "$VLMSUPERVISOR" "${ROOTS[@]}" <<EOF
import json, sys
out, w, vlm, roots = sys.argv[1], sys.argv[2], sys.argv[3], [int(p) for p in sys.argv[4:]]
names = "$(names | tr '\n' ' ')".split()
def dirs(tool):
    return [f"{w}/{tool}/service/{n}" for n in names]
plan = {
  "idle_seconds": $IDLE_SECONDS, "kills": $KILLS, "status_runs": $STATUS_RUNS, "services": $SERVICES,
  "tools": [
    {"name": "vlmsupervisor", "root": roots[0],
     "status": [[vlm, "ctl", "status", "--config", w + "/vlm/config.json"]],
     "prepare_1s": [["cp", w + "/vlm/config-1s.json", w + "/vlm/config.json"],
                    [vlm, "ctl", "reload", "--config", w + "/vlm/config.json"]]},
    {"name": "supervisord", "root": roots[1],
     "status": [["supervisorctl", "-c", w + "/supervisord/supervisord.conf", "status"]]},
    {"name": "runit", "root": roots[2], "status": [["sv", "status"] + dirs("runit")]},
    {"name": "s6", "root": roots[3], "status": [["s6-svstat", d] for d in dirs("s6")]},
    {"name": "daemontools", "root": roots[4], "status": [["svstat"] + dirs("daemontools")]},
  ]}
json.dump(plan, open(out, "w"), indent=1)
EOF
}

main() {
  install_missing
  build_vlmsupervisor
  WORK=$(mktemp -d /tmp/vlm-supbench.XXXXXX)
  make_services
  start_vlmsupervisor
  start_supervisord
  start "$WORK/runit/out.log" runsvdir -P "$WORK/runit/service"
  start "$WORK/s6/out.log" s6-svscan "$WORK/s6/service"
  start "$WORK/daemontools/out.log" svscan "$WORK/daemontools/service"
  sleep 0.5
  local pid
  for pid in "${ROOTS[@]}"; do
    kill -0 "$pid" 2>/dev/null || die "a supervisor did not start: $(tail -n 5 "$WORK"/*/out.log)"
  done
  write_plan
  echo "$SERVICES services each; $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "vlmsupervisor $VLMSUPERVISOR; supervisord $(supervisord --version); runit, s6, daemontools from Debian"
  SVDIR="$WORK/runit/service" "$PYTHON" "$REPO/bench/sup_measure.py" run "$WORK/plan.json"
}

main "$@"
