/*
 * Monotonic readings serve intervals and deadlines, while wall-clock seconds can be formatted as
 * stamps. Milliseconds are truncated nanoseconds, so both monotonic units share one origin.
 */
#include "common/clock.hpp"

#include <time.h>

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

int64_t UnixSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::string UtcIsoStamp(int64_t unix_seconds) {
  const time_t when = static_cast<time_t>(unix_seconds);
  tm utc{};
  gmtime_r(&when, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}
