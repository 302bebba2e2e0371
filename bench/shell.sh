#!/usr/bin/env bash
# velmora_shell beside the floor of any WebKitGTK program, run by hand (not in
# CI): a minimal C program that shows the same page with one message handler
# that answers every message, and the settings every shell window must have
# (media streams on, scripts may open windows, cookies stored in SQLite). On a
# private Xvfb display, for each program:
#   - start to the app page's first paint (the page sets a log title in its
#     second animation frame; the time the line appears on standard error),
#   - resident memory of the program with its web processes (PSS summed over
#     the process and its children, once the page is idle),
#   - the bridge round trip: 1,000 messages posted one after the other, each
#     timed from postMessage to the reply callback with performance.now():
#     the p99 and the mean over the whole run, in microseconds (WebKit rounds
#     each reading to the millisecond, so a median of single trips says 0).
# Median of ROUNDS runs, the programs interleaved. Target: within 1.2x of the
# floor on each figure. The shell runs once more with its theme forced
# (VELMORA_SHELL_THEME=light): the first paint it gains is what reading the
# desktop's dark preference costs before the page loads.
#
#   bench/shell.sh [TREE]              # TREE: a built tree, build/release by default
#   VELMORA_SHELL=/path/to/velmora_shell ROUNDS=5 bench/shell.sh
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
ROUNDS=${ROUNDS:-5}
VELMORA_SHELL=${VELMORA_SHELL:-}

die() { echo "shell.sh: $*" >&2; exit 1; }
for tool in Xvfb gcc pkg-config python3 bc; do command -v "$tool" >/dev/null || die "missing $tool"; done
[ -n "$VELMORA_SHELL" ] || VELMORA_SHELL=$(tree_program "$TREE" velmora_shell)
[ -x "$VELMORA_SHELL" ] || die "no velmora_shell at $VELMORA_SHELL"

WORK=$(mktemp -d)
XPID="" HTTPPID=""
cleanup() {
  [ -n "$HTTPPID" ] && kill "$HTTPPID" 2>/dev/null && wait "$HTTPPID" 2>/dev/null || true
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/floor.c" <<'C'
#include <string.h>
#include <webkit2/webkit2.h>
static WebKitWebView* view;
static void on_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer d) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  char* script = g_strdup_printf("if (window.velmoraShellReply) window.velmoraShellReply(%s);", text);
  webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
  g_free(text);
}
static void on_title(WebKitWebView* v, GParamSpec* p, gpointer d) {
  const char* t = webkit_web_view_get_title(v);
  if (!t) return;
  if (strncmp(t, "__VELMORA_LOG__:", 16) == 0) fprintf(stderr, "page: %s\n", t + 16);
  if (strcmp(t, "__VELMORA_QUIT__") == 0) gtk_main_quit();
}
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 900);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "velmora");
  g_signal_connect(ucm, "script-message-received::velmora", G_CALLBACK(on_message), NULL);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  /* What every shell window must have: media streams, scripts that may open
     windows, cookies kept in SQLite in the data folder. */
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  char* data = g_build_filename(g_get_user_data_dir(), "floor", NULL);
  char* cookies = g_build_filename(data, "cookies.sqlite", NULL);
  g_mkdir_with_parents(data, 0700);
  webkit_cookie_manager_set_persistent_storage(
      webkit_web_context_get_cookie_manager(webkit_web_context_get_default()), cookies,
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  g_free(data);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
C
# shellcheck disable=SC2046
gcc -O2 -o "$WORK/floor" "$WORK/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

mkdir -p "$WORK/www"
cat >"$WORK/www/index.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<h1>Velmora</h1><p>A page with a little text and style.</p>
<script>
var N = 1000, n = 0, t0 = 0, first = 0, times = [];
window.velmoraShellReply = function () {
  times.push(performance.now() - t0);
  if (n === 0) first = t0;
  if (++n < N) next(); else done();
};
function next() {
  t0 = performance.now();
  window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({cmd: 'ping', id: String(n)}));
}
function done() {
  times.sort(function (a, b) { return a - b; });
  var mean = (performance.now() - first) / N;
  document.title = '__VELMORA_LOG__:rt ' + (times[Math.floor(N * 0.99)] * 1000).toFixed(0) + ' ' +
      (mean * 1000).toFixed(0);
  setTimeout(function () { document.title = '__VELMORA_QUIT__'; }, 3000);
}
requestAnimationFrame(function () { requestAnimationFrame(function () {
  document.title = '__VELMORA_LOG__:painted';
  setTimeout(next, 1000);
}); });
</script></body></html>
HTML
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$WORK/www" >/dev/null 2>&1 &
HTTPPID=$!
URL="http://127.0.0.1:$PORT/"
for _ in $(seq 100); do curl -s -o /dev/null "$URL" && break; sleep 0.05; done

start_xvfb
export NO_AT_BRIDGE=1 HOME="$WORK/home" XDG_DATA_HOME="$WORK/data"
mkdir -p "$HOME"

# PSS in kB of a process and all its descendants.
tree_pss() {
  local pids=$1 all=$1 next
  while [ -n "$pids" ]; do
    next=$(for p in $pids; do cat "/proc/$p/task/$p/children" 2>/dev/null; done | tr '\n' ' ')
    all="$all $next"; pids=$(echo "$next" | xargs)
  done
  # A web process may end while it is read: it counts for nothing then.
  for p in $all; do awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true; done |
    awk '{s += $1} END {print s + 0}'
}

# One run: prints "paint_ms pss_kb rt_p99_us rt_mean_us".
measure() {
  local start now err=$WORK/err pid paint="" pss rt
  : >"$err"
  start=$(date +%s%N)
  "$@" 2>"$err" >/dev/null &
  pid=$!
  for _ in $(seq 3000); do
    if [ -z "$paint" ] && grep -q 'page: painted' "$err"; then now=$(date +%s%N); paint=$(( (now - start) / 1000000 )); fi
    grep -q 'page: rt ' "$err" && break
    sleep 0.01
  done
  sleep 1
  pss=$(tree_pss "$pid")
  rt=$(sed -n 's/.*page: rt \([0-9]*\) \([0-9]*\).*/\1 \2/p' "$err" | head -n 1)
  wait "$pid" 2>/dev/null || true
  echo "${paint:-0} $pss ${rt:-0 0}"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$WORK/ours"; : >"$WORK/floor_runs"; : >"$WORK/forced"
for _ in $(seq "$ROUNDS"); do
  measure "$VELMORA_SHELL" --url "$URL" >>"$WORK/ours"
  measure "$WORK/floor" "$URL" >>"$WORK/floor_runs"
  measure env VELMORA_SHELL_THEME=light "$VELMORA_SHELL" --url "$URL" >>"$WORK/forced"
done

col() { cut -d' ' -f"$1" "$2" | median; }
echo "the floor has the settings every shell window must have: media streams on, scripts may open windows,"
echo "cookies stored in SQLite (ROUNDS=$ROUNDS, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
printf '%-28s %14s %10s %14s %14s\n' "program" "first paint ms" "PSS MB" "bridge p99 us" "bridge mean us"
for row in "velmora_shell:$WORK/ours" "minimal WebKitGTK program:$WORK/floor_runs" \
  "velmora_shell, theme forced:$WORK/forced"; do
  name=${row%%:*}; file=${row#*:}
  printf '%-28s %14s %10.1f %14s %14s\n' "$name" "$(col 1 "$file")" "$(echo "$(col 2 "$file") / 1024" | bc -l)" \
    "$(col 3 "$file")" "$(col 4 "$file")"
done
# "n/a" where the floor measured nothing (a run that printed no figure).
ratio() {
  awk -v a="$(col "$1" "$WORK/ours")" -v b="$(col "$1" "$WORK/floor_runs")" \
    'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'
}
printf 'ratios (target <= 1.20): first paint %s, PSS %s, bridge p99 %s, mean %s\n' \
  "$(ratio 1)" "$(ratio 2)" "$(ratio 3)" "$(ratio 4)"
printf 'reading the desktop theme before the page loads: %s ms of first paint (shell minus theme forced)\n' \
  "$(( $(col 1 "$WORK/ours") - $(col 1 "$WORK/forced") ))"
