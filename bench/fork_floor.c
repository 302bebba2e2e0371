/* The machine's floor for a process per connection: forks per second of a
 * small C program whose children exit at once, one at a time (as an accept
 * loop forks them) and reaped in turn. Printed beside the servers' close
 * rates, since on a paravirtual machine the fork alone can cost milliseconds.
 *   fork_floor [SECONDS]   prints "forks/s us-per-fork" */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (seconds <= 0 || seconds > 600) {
    fprintf(stderr, "usage: fork_floor [SECONDS] (0 < SECONDS <= 600)\n");
    return 2;
  }
  const double start = Now();
  long forks = 0;
  double now = start;
  while (now - start < seconds) {
    const pid_t child = fork();
    if (child < 0) {
      perror("fork");
      return 1;
    }
    if (child == 0) _exit(0);
    while (waitpid(child, NULL, 0) < 0) {
      if (errno != EINTR) {
        perror("waitpid");
        return 1;
      }
    }
    ++forks;
    now = Now();
  }
  const double elapsed = now - start;
  printf("%.0f %.1f\n", (double)forks / elapsed, elapsed * 1e6 / (double)forks);
  return 0;
}
