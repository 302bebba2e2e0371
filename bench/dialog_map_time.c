// Bench helper for bench/dialog.sh: starts a program and prints the
// milliseconds from its start until a top-level window of that process with
// the given title is mapped, the program's peak resident memory (kB) at that
// moment, its minor page faults so far (its reaped children's included) and
// the processor time it used until then in milliseconds (its own, user and
// system; a figure a loaded machine changes less than the wall time); then
// stops the program. MAP_TIME_LIMIT_MS (20000 by default) bounds the wait. Watching the map event itself avoids
// the half-second polling steps of `xdotool search --sync`.
// Needs a display without a reparenting window manager (the bench's own Xvfb).
//
//   dialog_map_time TITLE PROGRAM [ARG...]   ->   "MS KB FAULTS CPU_MS"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const long kLimitMs = 20000;

static long NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static long WindowPid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    pid = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

static int HasTitle(Display* d, Window w, const char* title) {
  char* name = NULL;
  int same = XFetchName(d, w, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  return same;
}

static long PeakKb(pid_t pid) {
  char path[64], line[256];
  long kb = -1;
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kb;
}

// The fields of /proc/PID/stat after the command name (from the state on)
// into `text`; null when it cannot be read.
static const char* StatFields(pid_t pid, char* text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return NULL;
  const size_t n = fread(text, 1, size - 1, f);
  fclose(f);
  text[n] = 0;
  const char* p = strrchr(text, ')');
  return p ? p + 2 : NULL;
}

// minflt + cminflt (fields 10 and 11).
static long Faults(pid_t pid) {
  char text[1024];
  const char* p = StatFields(pid, text, sizeof text);
  long own = -1, children = -1;
  if (!p || sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %ld %ld", &own, &children) != 2) return -1;
  return own + children;
}

// utime + stime (fields 14 and 15) in milliseconds: whole clock ticks.
static long TickCpuMs(pid_t pid) {
  char text[1024];
  const char* p = StatFields(pid, text, sizeof text);
  unsigned long user = 0, sys = 0;
  if (!p || sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2) return -1;
  return (long)((user + sys) * 1000UL / (unsigned long)sysconf(_SC_CLK_TCK));
}

// Processor time of all the program's threads in milliseconds, from the
// nanoseconds of /proc/PID/task/TID/schedstat (clock ticks are too coarse
// for the small steps the bench compares); ticks where that is missing.
static long CpuMs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* tasks = opendir(path);
  if (!tasks) return TickCpuMs(pid);
  unsigned long long ns = 0;
  int read_all = 1;
  for (struct dirent* e; (e = readdir(tasks));) {
    if (e->d_name[0] == '.') continue;
    char stat_path[400];
    snprintf(stat_path, sizeof stat_path, "%s/%s/schedstat", path, e->d_name);
    FILE* f = fopen(stat_path, "r");
    unsigned long long task_ns = 0;
    if (!f || fscanf(f, "%llu", &task_ns) != 1) read_all = 0;
    if (f) fclose(f);
    ns += task_ns;
  }
  closedir(tasks);
  return read_all ? (long)(ns / 1000000ULL) : TickCpuMs(pid);
}

static pid_t Start(char** argv) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  execvp(argv[0], argv);
  _exit(127);
}

static void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: dialog_map_time TITLE PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fputs("dialog_map_time: no display\n", stderr);
    return 1;
  }
  const char* limit_text = getenv("MAP_TIME_LIMIT_MS");
  const long limit_ms = limit_text && atol(limit_text) > 0 ? atol(limit_text) : kLimitMs;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  const long start = NowMs();
  const pid_t pid = Start(argv + 2);
  if (pid < 0) return 1;
  struct pollfd pfd = {ConnectionNumber(d), POLLIN, 0};
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != MapNotify) continue;
      const Window w = ev.xmap.window;
      if (WindowPid(d, w) == pid && HasTitle(d, w, argv[1])) {
        const long ms = NowMs() - start;
        const long kb = PeakKb(pid);
        const long faults = Faults(pid);
        const long cpu = CpuMs(pid);
        Stop(pid);
        printf("%ld %ld %ld %ld\n", ms, kb, faults, cpu);
        return 0;
      }
    }
    const long left = start + limit_ms - NowMs();
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fputs("dialog_map_time: the program ended without its window\n", stderr);
      return 1;
    }
    if (left <= 0) break;
    poll(&pfd, 1, left < 100 ? (int)left : 100);
  }
  Stop(pid);
  fputs("dialog_map_time: no window\n", stderr);
  return 1;
}
