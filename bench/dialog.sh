#!/usr/bin/env bash
# vldialog start-up beside the floor of any GTK 3 program, run by hand (not in
# CI): the time from start until the message window is mapped (watched on the
# X server by bench/dialog_map_time.c, which sees the map event itself rather
# than polling every half second as `xdotool search --sync` does), for
# `vldialog --info` and for a minimal C program that shows one GTK message
# window, on the same private Xvfb display; the median of ROUNDS runs each,
# interleaved, the peak resident memory (VmHWM) at that moment, and the minor
# page faults until then (the settings programs included once reaped), a
# count that the machine's load does not change.
# Target: within 1.2x of the floor and under 30 MB resident.
# The bench runs in a session bus of its own, as a desktop session would
# (the settings programs vldialog asks would otherwise start a bus for the
# display), and prints the machine's load: other work on it slows both.
# Then 200,000 lines written into `vldialog --progress` as fast as the pipe
# takes them, beside the same writer into `cat > /dev/null`: lines per second
# and the window's peak resident memory. Target: the writer held back no more
# than 2 s in total, and under 150 MB resident.
# Last, `vldialog --wizard` with 1000, 2000 and 4000 entry fields on one page
# (the median of WIZARD_ROUNDS starts each): the time until its window is
# mapped, and the processor time it took, should grow in proportion to the
# fields. Target: the step in processor time from 2000 to 4000 fields at most
# 2.5 times the step from 1000 to 2000 (2 when the build is linear, 4 when it
# is quadratic).
# Then wizards of 1, 3000 and 6000 pages of one entry field each (the 6000-page
# spec is 0.4 MB, well under the 4 MiB limit): the same figures, and the
# growth from 3000 to 6000 pages (the figure at 6000 over the one at 3000),
# in processor time and in page faults (the steadier of the two on a busy
# machine). Target: growth at most 2 (linear in pages), and the peak
# resident memory at 6000 pages under 100 MB. Last, one page with a text of
# 500 and of 1000 KB: the growth in processor time and in page faults (2 when
# linear in size).
#
#   bench/dialog.sh [TREE]              # TREE: a built tree, build/release by default
#   VLDIALOG=/path/to/vldialog ROUNDS=20 WIZARD_ROUNDS=3 bench/dialog.sh
set -euo pipefail

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/build_lib.sh
. "$REPO/bench/build_lib.sh"
TREE=$(bench_tree "${1:-}")
ROUNDS=${ROUNDS:-20}
WIZARD_ROUNDS=${WIZARD_ROUNDS:-3}
VLDIALOG=${VLDIALOG:-}

die() { echo "dialog.sh: $*" >&2; exit 1; }
for tool in Xvfb gcc pkg-config /usr/bin/time; do command -v "$tool" >/dev/null || die "missing $tool"; done
[ -n "$VLDIALOG" ] || VLDIALOG=$(tree_program "$TREE" vldialog)
[ -x "$VLDIALOG" ] || die "no vldialog at $VLDIALOG"

WORK=$(mktemp -d)
XPID=""
cleanup() {
  if [ -n "$XPID" ]; then
    kill "$XPID" 2>/dev/null || true
    wait "$XPID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/floor.c" <<'C'
#include <gtk/gtk.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_message_dialog_new(NULL, 0, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "hello");
  gtk_window_set_title(GTK_WINDOW(w), "vldialog");
  gtk_dialog_run(GTK_DIALOG(w));
  return 0;
}
C
# shellcheck disable=SC2046
gcc -O2 -o "$WORK/floor" "$WORK/floor.c" $(pkg-config --cflags --libs gtk+-3.0)
# shellcheck disable=SC2046
gcc -O2 -o "$WORK/map_time" "$REPO/bench/dialog_map_time.c" $(pkg-config --cflags --libs x11)

start_xvfb
export NO_AT_BRIDGE=1 HOME="$WORK" XDG_CONFIG_HOME="$WORK/cfg"

# One start: prints "milliseconds kilobytes".
measure() { "$WORK/map_time" vldialog "$@"; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$WORK/ours"; : >"$WORK/floor_runs"
: >"$WORK/asked"
for _ in $(seq "$ROUNDS"); do
  measure "$VLDIALOG" --info --text hello --light >>"$WORK/ours"
  measure "$WORK/floor" >>"$WORK/floor_runs"
  measure "$VLDIALOG" --info --text hello >>"$WORK/asked"
done

ours_ms=$(cut -d' ' -f1 "$WORK/ours" | median); floor_ms=$(cut -d' ' -f1 "$WORK/floor_runs" | median)
ours_kb=$(cut -d' ' -f2 "$WORK/ours" | median); floor_kb=$(cut -d' ' -f2 "$WORK/floor_runs" | median)
asked_ms=$(cut -d' ' -f1 "$WORK/asked" | median); asked_kb=$(cut -d' ' -f2 "$WORK/asked" | median)
ours_pf=$(cut -d' ' -f3 "$WORK/ours" | median); floor_pf=$(cut -d' ' -f3 "$WORK/floor_runs" | median)
asked_pf=$(cut -d' ' -f3 "$WORK/asked" | median)
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-28s %12s %14s %12s\n' "program" "window ms" "peak RSS MB" "page faults"
printf '%-28s %12s %14.1f %12s\n' "vldialog --info" "$ours_ms" "$(echo "$ours_kb / 1024" | bc -l)" "$ours_pf"
printf '%-28s %12s %14.1f %12s\n' "minimal GTK 3 C program" "$floor_ms" "$(echo "$floor_kb / 1024" | bc -l)" "$floor_pf"
printf '%-28s %12s %14.1f %12s\n' "vldialog --info, no choice" "$asked_ms" "$(echo "$asked_kb / 1024" | bc -l)" \
  "$asked_pf"
printf 'ratio %.2f (target <= 1.20), RSS target < 30 MB; with the desktop asked too: %.2f\n' \
  "$(echo "$ours_ms / $floor_ms" | bc -l)" "$(echo "$asked_ms / $floor_ms" | bc -l)"

awk 'BEGIN { for (i = 1; i <= 200000; i++) {
  if (i % 20000 == 1) printf "\xe2\x96\xb6 Phase %d\n", i / 20000 + 1;
  else printf "line %d: \033[32mok\033[0m some output of a long-running step\n", i } }' >"$WORK/lines"
# Seconds the writer needs to hand all lines to the reader.
feed_seconds() {
  local start end
  start=$(date +%s%N)
  cat "$WORK/lines" >"$WORK/fifo"
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 ))" | awk '{printf "%.3f", $1 / 1000}'
}
rm -f "$WORK/fifo"; mkfifo "$WORK/fifo"
cat "$WORK/fifo" >/dev/null &
reader=$!
cat_s=$(feed_seconds); wait "$reader"
/usr/bin/time -f %M -o "$WORK/progress_kb" "$VLDIALOG" --progress --total 10 --auto-close --light \
  <"$WORK/fifo" >/dev/null 2>&1 &
reader=$!
prog_s=$(feed_seconds); wait "$reader" || true
prog_kb=$(tail -n 1 "$WORK/progress_kb")
echo
printf '%-28s %12s %14s %12s\n' "reader of 200,000 lines" "writer s" "lines/s" "peak RSS MB"
printf '%-28s %12s %14.0f %12.1f\n' "vldialog --progress" "$prog_s" "$(echo "200000 / $prog_s" | bc -l)" \
  "$(echo "$prog_kb / 1024" | bc -l)"
printf '%-28s %12s %14.0f %12s\n' "cat > /dev/null" "$cat_s" "$(echo "200000 / ($cat_s + 0.001)" | bc -l)" "-"
printf 'writer held back %.2f s (target <= 2), RSS target < 150 MB\n' "$(echo "$prog_s - $cat_s" | bc -l)"

# The median of one figure of a measured wizard: 1 window ms, 2 peak kB,
# 3 page faults, 4 processor ms.
fig() { cut -d' ' -f"$2" "$WORK/$1" | median; }
# Starts the wizard of $WORK/NAME.json WIZARD_ROUNDS times into $WORK/NAME
# and prints its row under the label.
wizard_row() {
  : >"$WORK/$1"
  for _ in $(seq "$WIZARD_ROUNDS"); do
    MAP_TIME_LIMIT_MS=120000 "$WORK/map_time" Setup "$VLDIALOG" --wizard "$WORK/$1.json" >>"$WORK/$1" 2>/dev/null || true
  done
  if [ -s "$WORK/$1" ]; then
    printf '%-28s %12s %14s %12.1f %12s\n' "$2" "$(fig "$1" 1)" "$(fig "$1" 4)" "$(echo "$(fig "$1" 2) / 1024" | bc -l)" \
      "$(fig "$1" 3)"
  else
    printf '%-28s %12s\n' "$2" "no window within 120 s"
  fi
}
wizard_header() {
  echo
  printf '%-28s %12s %14s %12s %12s\n' "vldialog --wizard" "window ms" "processor ms" "peak RSS MB" "page faults"
}
# Processor time (or another figure) of B over A.
ratio() { echo "$(fig "$2" "${3:-4}") / $(fig "$1" "${3:-4}")" | bc -l; }

# N entry fields on one page, then a summary page.
wizard_header
for n in 1000 2000 4000; do
  awk -v n="$n" 'BEGIN { printf "{\"pages\":[{\"title\":\"Many\",\"fields\":[";
    for (i = 1; i <= n; i++) printf "%s{\"key\":\"k%d\",\"label\":\"Field %d\"}", (i > 1 ? "," : ""), i, i;
    printf "]},{\"type\":\"summary\"}]}\n" }' >"$WORK/fields$n.json"
  wizard_row "fields$n" "$n entry fields"
done
if [ -s "$WORK/fields1000" ] && [ -s "$WORK/fields2000" ] && [ -s "$WORK/fields4000" ]; then
  w1=$(fig fields1000 4); w2=$(fig fields2000 4); w4=$(fig fields4000 4)
  printf 'processor time growth 2000->4000 over 1000->2000: %.2f (target <= 2.5; 2 linear, 4 quadratic)\n' \
    "$(echo "($w4 - $w2) / ($w2 - $w1 + 1)" | bc -l)"
else
  echo "processor time growth: not measured (a wizard window did not appear; target <= 2.5)"
fi

# N pages of one entry field each.
wizard_header
for n in 1 3000 6000; do
  awk -v n="$n" 'BEGIN { printf "{\"pages\":[";
    for (i = 1; i <= n; i++)
      printf "%s{\"title\":\"Page %d\",\"fields\":[{\"key\":\"k%d\",\"label\":\"Field %d\"}]}", (i > 1 ? "," : ""), i, i, i;
    printf "]}\n" }' >"$WORK/pages$n.json"
  wizard_row "pages$n" "$n pages"
done
if [ -s "$WORK/pages1" ] && [ -s "$WORK/pages3000" ] && [ -s "$WORK/pages6000" ]; then
  printf 'pages growth 3000->6000: processor time %.2f, page faults %.2f (target <= 2, linear; 1 when the\n' \
    "$(ratio pages3000 pages6000)" "$(ratio pages3000 pages6000 3)"
  echo "start-up outweighs the pages)"
  printf 'peak RSS at 6000 pages %.1f MB (target < 100 MB)\n' "$(echo "$(fig pages6000 2) / 1024" | bc -l)"
else
  echo "pages growth: not measured (a wizard window did not appear; target <= 2)"
fi

# One page whose text is KB kilobytes of words.
wizard_header
for kb in 500 1000; do
  awk -v n="$((kb * 1024))" 'BEGIN { printf "{\"pages\":[{\"text\":\"";
    for (i = 0; i < n / 10; i++) printf "word%05d ", i % 100000; printf "\"}]}\n" }' >"$WORK/label$kb.json"
  wizard_row "label$kb" "a $kb KB page text"
done
if [ -s "$WORK/label500" ] && [ -s "$WORK/label1000" ]; then
  printf 'label growth 500->1000 KB: processor time %.2f, page faults %.2f (target <= 2.5; 2 linear)\n' \
    "$(ratio label500 label1000)" "$(ratio label500 label1000 3)"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
