#!/usr/bin/env bash
# The whole road of a chat on the shipped system, each figure beside its target:
#   - the main command (scripts/velmora.sh demo): from its start to the first
#     reply byte on its output and to the reply's end;
#   - on a running system: from the chat request to the first reply byte seen
#     by the bridge poll and to the reply's end (median of ROUNDS chats);
#   - the system's resident memory (PSS) while idle and while answering, with
#     each program's share.
#   bench/road.sh [TREE]   (default build/release; ROUNDS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$root/build/release}" && pwd)
# Root's system runs as the system user in its own home; the bench measures
# a system in a home of its own, so it runs as an ordinary user, on a copy
# of what runs: the checkout may lie in a folder closed to others (/root),
# and so may $TMPDIR (a private temporary folder): the copy goes to /tmp.
if [ "$(id -u)" -eq 0 ]; then
  copy=$(mktemp -d /tmp/velmora-road-copy.XXXXXX)
  trap 'rm -rf -- "$copy"' EXIT
  mkdir -p "$copy/bench" "$copy/scripts" "$copy/tree/bin"
  cp -p "$root/bench/road.sh" "$copy/bench/"
  cp -p "$root/scripts/velmora.sh" "$copy/scripts/"
  cp -p "$tree/bin/vlmengine" "$tree/bin/vlmserver" "$tree/bin/vlmsupervisor" "$copy/tree/bin/"
  cp -rp "$tree/config" "$tree/examples" "$copy/tree/"
  chmod -R go-w,a+rX "$copy"
  rc=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env -C / HOME=/tmp TMPDIR=/tmp \
    bash "$copy/bench/road.sh" "$copy/tree" || rc=$?
  exit "$rc"
fi
rounds=${ROUNDS:-5}
main=$root/scripts/velmora.sh
url=http://127.0.0.1:$(jq -r '.vars.PORT // "8081"' "$tree/config/velmora.json")/

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "== the main command: scripts/velmora.sh demo"
start=$(now_ms)
first="" end=""
while IFS= read -r line; do
  t=$(now_ms)
  case "$line" in
    "Hello from the example agent."*) [ -n "$first" ] || first=$((t - start)) ;;
    "(reply complete"*) end=$((t - start)) ;;
    "> "*) req=$((t - start)) ;;
  esac
done < <(env -u DISPLAY -u WAYLAND_DISPLAY "$main" demo "$tree" 2>&1)
[ -n "$first" ] && [ -n "$end" ] || { echo "the main command printed no reply" >&2; exit 1; }
printf '  %-44s %8s ms\n' "start to the request" "${req:-?}" \
  "start to the first reply byte" "$first" "start to the reply's end" "$end"
printf '  %-44s %8s ms   (target: 1000 ms)\n' "request to the first reply byte" "$((first - ${req:-0}))"

home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-road.XXXXXX")
trap 'HOME=$home "$main" down "$tree" >/dev/null 2>&1 || true; case "$home" in */velmora-road.*) rm -rf -- "$home" ;; esac' EXIT
HOME=$home env -u DISPLAY -u WAYLAND_DISPLAY "$main" up "$tree" >/dev/null
data=$home/.local/state/velmora
jar=$home/jar
# Signed in once, as the page is: chat.php and bridge.php answer only then.
curl -fsS -c "$jar" -b "$jar" -o /dev/null "$("$tree/config/bin/velmora-signin-link" "$data" "$url")"

# Every process below the supervisor: "pid name" with the program's name.
system_pids() {
  local sup
  sup=$(cat "$data/supervisor/supervisor.pid")
  ps -eo pid=,ppid=,args= | awk -v root="$sup" '
    { pid[NR]=$1; ppid[NR]=$2; $1=""; $2=""; sub(/^  /, ""); args[NR]=$0 }
    END {
      keep[root]=1
      for (changed=1; changed; ) { changed=0
        for (i=1; i<=NR; i++) if (!(pid[i] in keep) && (ppid[i] in keep)) { keep[pid[i]]=1; changed=1 } }
      for (i=1; i<=NR; i++) if (pid[i] in keep) {
        a=args[i]; name="agent and tools"
        if (a ~ /vlmsupervisor/) name="vlmsupervisor"
        else if (a ~ /vlmserver/) name="vlmserver"
        else if (a ~ /vlmengine serve/) name="vlmengine serve"
        else if (a ~ /vlmengine loop/) name="vlmengine loop"
        else if (a ~ /php-fpm/) name="php-fpm"
        print pid[i], name
      }
    }'
}

# PSS in kB per program, one "name kB" line each; a process that ended
# since the listing is left out (and does not end the bench under set -e).
pss_sample() {
  local pid name kb
  while read -r pid name; do
    kb=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    if [ -n "$kb" ]; then echo "$name|$kb"; fi
  done < <(system_pids)
}

print_pss() {  # print_pss TITLE < "name|kB" lines
  awk -F'|' -v title="$1" '
    { kb[$1]+=$2; n[$1]++; total+=$2; if ($1 != "php-fpm") core+=$2 }
    END {
      printf "== PSS %s\n", title
      for (k in kb) printf "  %-20s %3d process(es) %8.1f MB\n", k, n[k], kb[k]/1024
      printf "  %-35s %8.1f MB\n", "whole system", total/1024
      printf "  %-35s %8.1f MB   (target when idle: under 20 MB)\n", "without php-fpm", core/1024
    }'
}

sleep 1
pss_sample | print_pss "while idle"

queue() {
  curl -fsS -c "$jar" -b "$jar" -H 'Content-Type: application/json' -H "Origin: ${url%/}" \
    -d "$(jq -cn --arg m "$1" '{message: $m}')" "${url}chat.php" | jq -r .token
}
poll() {  # poll TOKEN OFFSET -> the answer
  curl -fsS -b "$jar" -H 'Content-Type: application/json' -H "Origin: ${url%/}" \
    -d "$(jq -cn --arg t "$1" --argjson o "$2" '{mode: "poll", token: $t, offset: $o, agent: "claude"}')" "${url}bridge.php"
}

busiest=""
firsts=() ends=() picks=()
for ((i = 1; i <= rounds; i++)); do
  t0=$(now_ms)
  token=$(queue "road test $i")
  # What the first reply waits for: the loop taking the prompt file, then
  # the agent; the pickup is watched apart from the (slower) polls.
  prompt=$data/web/queue/claude_prompt_${token}.txt
  (while [ -e "$prompt" ]; do sleep 0.005; done; echo $(($(now_ms) - t0)) >"$home/picked") &
  offset=0 first="" sampled=""
  while :; do
    { read -r offset; read -r done; } < <(poll "$token" "$offset" | jq -r '.offset, .done')
    [ -n "$first" ] || [ "$offset" -eq 0 ] || first=$(( $(now_ms) - t0 ))
    [ "$done" = true ] && break
    if [ -n "$first" ] && [ -z "$sampled" ] && [ "$i" -eq 1 ]; then
      busiest=$(pss_sample); sampled=1
    fi
    sleep 0.02
  done
  wait
  firsts+=("$first") ends+=("$(( $(now_ms) - t0 ))") picks+=("$(cat "$home/picked")")
done
[ -n "$busiest" ] && print_pss "while answering" <<<"$busiest"

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "== a chat on the running system (median of $rounds, bridge polled every 20 ms)"
printf '  %-44s %8s ms   (target: 1000 ms)\n' "request to the first reply byte" "$(median "${firsts[@]}")"
printf '  %-44s %8s ms   (the loop scans its queue every 500 ms)\n' "  of it, the request to the loop's pickup" \
  "$(median "${picks[@]}")"
printf '  %-44s %8s ms   (the agent pauses 1 s mid-reply)\n' "request to the reply's end" "$(median "${ends[@]}")"
