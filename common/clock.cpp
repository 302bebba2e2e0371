#include "common/clock.hpp"

#include <time.h>

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

int64_t UnixSeconds() { return static_cast<int64_t>(time(nullptr)); }
