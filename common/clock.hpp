// Monotonic and wall clocks in the units the programs use.
#pragma once

#include <cstdint>
#include <string>

int64_t MonotonicMs();  // CLOCK_MONOTONIC in milliseconds
int64_t MonotonicNs();
int64_t UnixSeconds();  // wall clock

// The time as yyyy-mm-ddThh:nn:ssZ (UTC).
std::string UtcIsoStamp(int64_t unix_seconds);
