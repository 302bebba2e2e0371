// Sets TZ for the lifetime of one test and restores the old value.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// Central European time with its daylight-saving rules, needing no zone files.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
