/*
 * Checks the text form of schedules and the dates worked out from them. A text goes through
 * ParseSchedule into a TSchedule, NextDue or OccurrenceOn turns that into a clock reading, and
 * FormatLocalTime makes it a text to compare. Clock readings carry no time zone, so most tests do
 * not depend on the machine's zone; the daylight-saving test sets one because it converts Unix
 * times.
 */
#include "sup_sched.hpp"

#include "tz_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Builds a clock reading to the millisecond, so a case can sit just before a due time: At(2024, 3,
// 10, 3, 59, 59, 999) is one millisecond before 04:00.
TLocalTime At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return TLocalTime{local_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// A text that does not parse fails the test here but still returns a schedule, so the caller
// carries on with default fields.
TSchedule Parsed(const char* text) {
  TSchedule s;
  std::string error;
  EXPECT_TRUE(ParseSchedule(text, s, error)) << text << ": " << error;
  return s;
}

// Turns "no due time" into the word none, so the case tables can hold plain text.
std::string Due(const TSchedule& s, TLocalTime after) {
  const auto due = NextDue(s, after);
  return due ? FormatLocalTime(*due) : "none";
}

TEST(ParseSchedule, AcceptsEveryKindAndDescribesItCanonically) {
  // Letter case, outer blanks and leading zeros are lost in the description, and intervals are
  // given in seconds: 2h becomes 2 * 3600 = 7200s. The largest interval accepted is 2147483647
  // seconds, the limit of a signed 32-bit number.
  struct Case {
    const char* text;
    const char* described;
  } cases[] = {
      {"  Weekly SUN 4:00  ", "weekly sun 04:00"},
      {"every 5m", "every 300s"},
      {"every 2h", "every 7200s"},
      {"EVERY\t\t10S", "every 10s"},
      {"every 2147483647s", "every 2147483647s"},
      {"daily 23:59", "daily 23:59"},
      {"daily 7:5", "daily 07:05"},
      {"daily 0:0", "daily 00:00"},
      {"weekly sunday 04:00", "weekly sun 04:00"},
      {"weekly Mon 0:00", "weekly mon 00:00"},
      {"monthly 31 09:00", "monthly 31 09:00"},
      {"\n monthly 01 9:30\r\n", "monthly 1 09:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSchedule(Parsed(c.text)), c.described) << c.text;

  const TSchedule w = Parsed("weekly sun 4:00");
  EXPECT_EQ(w.Kind, skWeekly);
  // Weekdays count from Monday as 1 to Sunday as 7. Fields that the kind does not use stay 0.
  EXPECT_EQ(w.Weekday, 7);
  EXPECT_EQ(w.Hour, 4);
  EXPECT_EQ(w.EverySecs, 0);
  EXPECT_EQ(w.MonthDay, 0);
}

TEST(ParseSchedule, RefusesWithOneMessage) {
  // The limit applies after conversion to seconds: 596524h is 2147486400 s, above 2147483647,
  // while one hour less would fit. A line break is trimmed at the ends of a text but does not
  // separate words, so "daily\n04:00" is read as one unknown kind.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty schedule"},
      {" \t ", "empty schedule"},
      {"every 90", "interval must end in s, m or h: 90"},
      {"every 0s", "bad interval: 0s"},
      {"every -5m", "bad interval: -5m"},
      {"every +5s", "bad interval: +5s"},
      {"every m", "bad interval: m"},
      {"every 1.5h", "bad interval: 1.5h"},
      {"every 5 m", "\"every\" needs one interval, like every 60s"},
      {"every", "\"every\" needs one interval, like every 60s"},
      {"every 2147483648s", "interval is too long: 2147483648s"},
      {"every 596524h", "interval is too long: 596524h"},
      {"every 99999999999999999999999s", "interval is too long: 99999999999999999999999s"},
      {"daily 24:00", "daily needs HH:MM"},
      {"daily 07:05:00", "daily needs HH:MM"},
      {"daily :30", "daily needs HH:MM"},
      {"daily 12:00 now", "daily needs HH:MM"},
      {"daily", "daily needs HH:MM"},
      {"weekly su 04:00", "weekly needs a weekday and HH:MM, like weekly sun 04:00"},
      {"weekly sun", "weekly needs a weekday and HH:MM, like weekly sun 04:00"},
      {"weekly sun 4", "weekly needs a weekday and HH:MM, like weekly sun 04:00"},
      {"monthly 1", "monthly needs a day and HH:MM, like monthly 1 09:00"},
      {"monthly 1st 09:00", "bad monthly schedule"},
      {"monthly 1 9", "bad monthly schedule"},
      {"monthly 0 09:00", "bad monthly schedule"},
      {"monthly 32 09:00", "bad monthly schedule"},
      {"hourly 5", "unknown schedule kind: hourly"},
      {"HOURLY", "unknown schedule kind: hourly"},
      {"daily\n04:00", "unknown schedule kind: daily\n04:00"},
  };
  for (const auto& c : cases) {
    TSchedule s;
    // Both outputs start with old values, so the checks below prove that a refusal resets the
    // schedule and replaces the message.
    s.EverySecs = 99;
    std::string error = "stale";
    EXPECT_FALSE(ParseSchedule(c.text, s, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(s, TSchedule{}) << c.text;
  }
}

TEST(ParseClock, ReadsHourAndMinute) {
  struct Case {
    const char* word;
    bool ok;
    int hour, minute;
  } cases[] = {
      {"7:5", true, 7, 5},        {"07:05", true, 7, 5},     {"23:59", true, 23, 59}, {"0:00", true, 0, 0},
      {"12:000001", true, 12, 0},  // bytes past the fifth after the colon are not read
      {"24:00", false, 0, 0},     {"12:60", false, 0, 0},    {":30", false, 0, 0},    {"12:", false, 0, 0},
      {"1200", false, 0, 0},      {"07:05:00", false, 0, 0}, {"a:05", false, 0, 0},   {"-1:05", false, 0, 0},
  };
  for (const auto& c : cases) {
    int h = -1, m = -1;
    EXPECT_EQ(ParseClock(c.word, h, m), c.ok) << c.word;
    // After a refusal the two outputs are not checked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(h, c.hour) << c.word;
      EXPECT_EQ(m, c.minute) << c.word;
    }
  }
}

TEST(ParseWeekday, MatchesTheFirstThreeLetters) {
  // 0 means no match. Letters after the third are ignored, so "sunny" gives Sunday, while "su" is
  // too short.
  struct Case {
    const char* word;
    int day;
  } cases[] = {{"mon", 1}, {"TUE", 2},   {"Wednesday", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6},
               {"sun", 7}, {"sunny", 7}, {"su", 0},        {"", 0},    {"xyz", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseWeekday(c.word), c.day) << c.word;
}

TEST(NextDue, FindsTheFirstOccurrenceStrictlyLater) {
  // A due time equal to `after` does not count: daily 04:00 asked at exactly 04:00 gives the next
  // day. A month day that is too large moves to the last day of the month, so day 31 falls on 30
  // April and 29 February 2024. An interval has no clock time and gives none.
  struct Case {
    const char* sched;
    TLocalTime after;
    const char* due;
  } cases[] = {
      {"daily 04:00", At(2024, 3, 10, 4, 0, 0, 0), "2024-03-11 04:00:00"},
      {"daily 04:00", At(2024, 3, 10, 3, 59, 59, 999), "2024-03-10 04:00:00"},
      {"daily 00:00", At(2023, 12, 31, 23, 59, 59), "2024-01-01 00:00:00"},
      {"weekly sun 04:00", At(2024, 3, 10, 4, 0), "2024-03-17 04:00:00"},
      {"weekly sun 04:00", At(2024, 3, 9, 23, 0), "2024-03-10 04:00:00"},
      {"weekly mon 09:00", At(2024, 12, 31, 10, 0), "2025-01-06 09:00:00"},
      {"monthly 31 09:00", At(2024, 4, 30, 10, 0), "2024-05-31 09:00:00"},
      {"monthly 31 09:00", At(2024, 4, 1, 8, 0), "2024-04-30 09:00:00"},
      {"monthly 31 09:00", At(2024, 1, 31, 9, 0), "2024-02-29 09:00:00"},
      {"monthly 31 09:00", At(2023, 1, 31, 9, 0), "2023-02-28 09:00:00"},
      {"monthly 29 12:00", At(2023, 2, 1), "2023-02-28 12:00:00"},
      {"monthly 29 12:00", At(2024, 2, 1), "2024-02-29 12:00:00"},
      {"monthly 30 12:00", At(2024, 2, 29, 12, 0), "2024-03-30 12:00:00"},
      {"monthly 1 00:00", At(2024, 12, 15), "2025-01-01 00:00:00"},
      {"daily 23:59", At(2100, 2, 28, 23, 59), "2100-03-01 23:59:00"},  // 2100 has no 29 February
      {"every 60s", At(2024, 1, 1), "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Due(Parsed(c.sched), c.after), c.due) << c.sched << " after " << FormatLocalTime(c.after);

  TSchedule bogus;  // not made by ParseSchedule: weekday 9 never comes
  // The search must give up by itself when no day ever matches, instead of looping for ever.
  bogus.Kind = skWeekly;
  bogus.Weekday = 9;
  EXPECT_EQ(Due(bogus, At(2024, 1, 1)), "none");
}

TEST(OccurrenceOn, FiresOnlyOnItsDay) {
  const TSchedule monthly = Parsed("monthly 31 09:00");
  // 2024 is a leap year, so day 31 moves to 29 February, and the 28th must stay free.
  EXPECT_FALSE(OccurrenceOn(monthly, local_days{2024y / February / 28}));
  EXPECT_EQ(FormatLocalTime(*OccurrenceOn(monthly, local_days{2024y / February / 29})), "2024-02-29 09:00:00");
  const TSchedule weekly = Parsed("weekly fri 18:30");
  EXPECT_FALSE(OccurrenceOn(weekly, local_days{2024y / March / 14}));
  EXPECT_TRUE(OccurrenceOn(weekly, local_days{2024y / March / 15}));
  // An interval is not tied to a calendar day, so no date has an occurrence.
  EXPECT_FALSE(OccurrenceOn(Parsed("every 1h"), local_days{2024y / March / 15}));
}

// The schedule works on clock readings; the local zone only matters where
// Unix times are converted. Across a change of daylight-saving time a daily
// job still fires at the same clock time, so the real gap is 23 or 25 hours.
TEST(NextDue, KeepsClockTimeAcrossDaylightSavingChanges) {
  // Has to be in force before the first LocalFromUnix below, since that conversion depends on the
  // local zone.
  const TzGuard tz(kCentralEurope);

  const TSchedule daily = Parsed("daily 04:00");
  const TLocalTime spring1 = *NextDue(daily, LocalFromUnix(1711760400));  // 2024-03-30 02:00 CET
  const TLocalTime spring2 = *NextDue(daily, spring1);
  EXPECT_EQ(FormatLocalTime(spring1), "2024-03-30 04:00:00");
  EXPECT_EQ(FormatLocalTime(spring2), "2024-03-31 04:00:00");
  // 04:00 is 03:00 UTC on 30 March but 02:00 UTC on 31 March, which leaves 23 hours between them.
  EXPECT_EQ(UnixFromLocal(spring2) - UnixFromLocal(spring1), 23 * 3600);

  const TLocalTime autumn1 = *NextDue(daily, LocalFromUnix(1729900800));  // 2024-10-26 02:00 CEST
  const TLocalTime autumn2 = *NextDue(daily, autumn1);
  EXPECT_EQ(FormatLocalTime(autumn1), "2024-10-26 04:00:00");
  EXPECT_EQ(FormatLocalTime(autumn2), "2024-10-27 04:00:00");
  // The other way round: 04:00 moves from 02:00 UTC to 03:00 UTC, so the gap is 25 hours.
  EXPECT_EQ(UnixFromLocal(autumn2) - UnixFromLocal(autumn1), 25 * 3600);

  // 02:30 does not exist on 31 March; the clock passes it at 03:00.
  const TLocalTime skipped = *NextDue(Parsed("daily 02:30"), LocalFromUnix(1711800000));  // 13:00 CET
  // NextDue still returns the reading 02:30, although no clock shows it that day.
  EXPECT_EQ(FormatLocalTime(skipped), "2024-03-31 02:30:00");
  // These two Unix times are one second apart, but their readings jump from 01:59:59 to 03:00:00.
  // Comparing readings therefore makes the job due at 03:00:00, and the day is not missed.
  EXPECT_LT(LocalFromUnix(1711846799), skipped);  // 01:59:59 CET
  EXPECT_GE(LocalFromUnix(1711846800), skipped);  // 03:00:00 CEST
}

}  // namespace
