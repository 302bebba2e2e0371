// Monotonic and wall clocks in the units the programs use.
#pragma once

#include <cstdint>

int64_t MonotonicMs();  // CLOCK_MONOTONIC in milliseconds
int64_t MonotonicNs();
int64_t UnixSeconds();  // wall clock
