// Job schedules: the parser of a job's `schedule` text, the next firing of a
// calendar schedule, and the canonical text form shown by `check` and the
// status reply. Stateless. Every time is a local wall-clock reading
// (TLocalTime of sup_util); no zone or daylight-saving correction is made, so
// a firing that the clock skips is simply due as soon as the clock is past it.
// Interval schedules have no occurrences here: the job runner adds
// `EverySecs` to a start time itself.
#pragma once

#include "sup_util.hpp"

#include <optional>
#include <string>
#include <string_view>

enum TSchedKind { skEvery, skDaily, skWeekly, skMonthly };

struct TSchedule {
  TSchedKind Kind = skEvery;
  int32_t EverySecs = 0;  // skEvery
  int32_t Hour = 0;       // calendar kinds, 0..23
  int32_t Minute = 0;     // calendar kinds, 0..59
  int32_t Weekday = 0;    // skWeekly, ISO 1 (Monday) .. 7 (Sunday)
  int32_t MonthDay = 0;   // skMonthly, 1..31
  bool operator==(const TSchedule&) const = default;
};

// True with `error` empty, or false with one message.
bool ParseSchedule(std::string_view text, TSchedule& out, std::string& error);

// The first occurrence strictly later than `after`, scanning its day and the
// 400 days after it; nullopt for skEvery.
std::optional<TLocalTime> NextDue(const TSchedule& sched, TLocalTime after);

// When the schedule fires on `day` (a day of the 31st fires on the last day
// of shorter months); nullopt when it does not fire then.
std::optional<TLocalTime> OccurrenceOn(const TSchedule& sched, std::chrono::local_days day);

std::string DescribeSchedule(const TSchedule& sched);

// "mon".."sun" by their first three letters, any case; 0 for no weekday.
int ParseWeekday(std::string_view word);

// "H:M" with hour 0..23 and minute 0..59 (at most five bytes after the colon
// are read).
bool ParseClock(std::string_view word, int& hour, int& minute);
