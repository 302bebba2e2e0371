/*
 * Turns schedule text into a TSchedule and computes from it when a calendar schedule fires.
 * Parsing lower-cases and splits the text, picks a parser by the first word, and hands back either
 * a complete schedule or a default one with a message. NextDue asks OccurrenceOn about one day
 * after another until a firing lies past the given time. DescribeSchedule writes a schedule back
 * as text in the form the parser reads.
 */
#include "sup_sched.hpp"

#include "common/text_util.hpp"

#include <cstdio>
#include <limits>
#include <vector>

namespace {

// Index 0 is Monday, so index + 1 is the ISO weekday stored in TSchedule.
const char* const kWeekdayWords[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Digits only; nullopt for an empty text, any other byte, or a value beyond
// 32 bits (no schedule field can hold one).
std::optional<int64_t> ScheduleNumber(std::string_view text) { return ParseDigits(text, INT32_MAX); }

// Tells text that is no number from a number too large, since ScheduleNumber answers nullopt for
// both and the two get different messages.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NormalizeText(std::string_view text) { return AsciiLowerCase(TrimControlsView(text)); }

// Yields no empty words, however many blanks stand together; ParseEvery relies on that when it
// looks at the last character of a word.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool ParseEvery(const std::vector<std::string>& words, TSchedule& out, std::string& error) {
  if (words.size() != 2) {
    error = "\"every\" needs one interval, like every 60s";
    return false;
  }
  const std::string& word = words[1];
  int64_t unit = 0;
  switch (word.back()) {
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      unit = 1;
      break;
    default:
      error = "interval must end in s, m or h: " + word;
      return false;
  }
  const std::string_view digits = std::string_view(word).substr(0, word.size() - 1);
  const std::optional<int64_t> count = ScheduleNumber(digits);
  // A lone "s" leaves no digits and "0s" counts as less than 1, so both are bad intervals.
  // "99999999999s" is all digits but has no count, so it passes on to the length check.
  if (!AllDigits(digits) || (count && *count < 1)) {
    error = "bad interval: " + word;
    return false;
  }
  // The product is taken in 64 bits and then held to the 32-bit field. 596523h is 2147482800 s and
  // fits; 596524h is 2147486400 s and is too long.
  if (!count || *count * unit > std::numeric_limits<int32_t>::max()) {
    error = "interval is too long: " + word;
    return false;
  }
  out.Kind = skEvery;
  out.EverySecs = static_cast<int32_t>(*count * unit);
  return true;
}

bool ParseCalendar(const std::vector<std::string>& words, TSchedule& out, std::string& error) {
  const std::string& kind = words[0];
  int hour = 0, minute = 0;
  if (kind == "daily") {
    if (words.size() != 2 || !ParseClock(words[1], hour, minute)) {
      error = "daily needs HH:MM";
      return false;
    }
    out.Kind = skDaily;
  } else if (kind == "weekly") {
    // A wrong word count is turned into weekday 0, so the check below fails before it touches
    // words[2], which may not exist.
    const int weekday = words.size() == 3 ? ParseWeekday(words[1]) : 0;
    if (weekday == 0 || !ParseClock(words[2], hour, minute)) {
      error = "weekly needs a weekday and HH:MM, like weekly sun 04:00";
      return false;
    }
    out.Kind = skWeekly;
    out.Weekday = weekday;
  } else {
    if (words.size() != 3) {
      error = "monthly needs a day and HH:MM, like monthly 1 09:00";
      return false;
    }
    // Day 31 is accepted whatever the month; OccurrenceOn moves it to the last day of a shorter
    // one.
    const std::optional<int64_t> day = ScheduleNumber(words[1]);
    if (!day || *day < 1 || *day > 31 || !ParseClock(words[2], hour, minute)) {
      error = "bad monthly schedule";
      return false;
    }
    out.Kind = skMonthly;
    out.MonthDay = static_cast<int32_t>(*day);
  }
  out.Hour = hour;
  out.Minute = minute;
  return true;
}

}  // namespace

bool ParseSchedule(std::string_view text, TSchedule& out, std::string& error) {
  // Both outputs are reset first, so nothing from an earlier call shows through.
  out = TSchedule{};
  error.clear();
  const std::vector<std::string> words = SplitWords(NormalizeText(text));
  if (words.empty()) {
    error = "empty schedule";
    return false;
  }
  bool ok = false;
  if (words[0] == "every") {
    ok = ParseEvery(words, out, error);
  } else if (words[0] == "daily" || words[0] == "weekly" || words[0] == "monthly") {
    ok = ParseCalendar(words, out, error);
  } else {
    error = "unknown schedule kind: " + words[0];
  }
  // A parser may fail late, so on failure the result is put back to its default. Callers must go
  // by the return value, because the default has the kind skEvery with an interval of 0.
  if (!ok) out = TSchedule{};
  return ok;
}

int ParseWeekday(std::string_view word) {
  if (word.size() < 3) return 0;
  // The rest of the word is not looked at: "Sun", "sunday" and "sunny" all give 7.
  const std::string head = AsciiLowerCase(word.substr(0, 3));
  for (int i = 0; i < 7; ++i) {
    if (head == kWeekdayWords[i]) return i + 1;
  }
  return 0;
}

bool ParseClock(std::string_view word, int& hour, int& minute) {
  const size_t colon = word.find(':');
  // The hour needs at least one digit before the colon. `hour` and `minute` are written once both
  // are valid, so a failed call leaves them alone. "4:5" is read as 04:05.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::optional<int64_t> h = ScheduleNumber(word.substr(0, colon));
  const std::optional<int64_t> m = ScheduleNumber(word.substr(colon + 1, 5));
  if (!h || !m || *h > 23 || *m > 59) return false;
  hour = static_cast<int>(*h);
  minute = static_cast<int>(*m);
  return true;
}

std::optional<TLocalTime> OccurrenceOn(const TSchedule& sched, std::chrono::local_days day) {
  using namespace std::chrono;
  const TLocalTime at = TLocalTime{day} + hours{sched.Hour} + minutes{sched.Minute};
  switch (sched.Kind) {
    case skEvery:
      return std::nullopt;
    case skDaily:
      return at;
    case skWeekly:
      // iso_encoding counts Monday as 1 and Sunday as 7, the same scale as Weekday; c_encoding
      // would give 0 for Sunday.
      if (static_cast<int>(weekday{day}.iso_encoding()) == sched.Weekday) return at;
      return std::nullopt;
    case skMonthly: {
      const year_month_day ymd{day};
      const unsigned last =
          static_cast<unsigned>(year_month_day_last{ymd.year() / ymd.month() / std::chrono::last}.day());
      // The wanted day is capped at the month's length: 31 becomes 30 in April and 28 in February
      // 2023. A MonthDay of 0 or less becomes 0, which matches no day.
      const unsigned wanted = std::min(static_cast<unsigned>(std::max(sched.MonthDay, 0)), last);
      if (static_cast<unsigned>(ymd.day()) == wanted) return at;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<TLocalTime> NextDue(const TSchedule& sched, TLocalTime after) {
  // The scan starts at midnight of the day of `after`, because today's firing may still lie ahead.
  const auto first = std::chrono::floor<std::chrono::days>(after);
  for (int i = 0; i <= 400; ++i) {
    const std::optional<TLocalTime> at = OccurrenceOn(sched, first + std::chrono::days{i});
    // Strictly later, so passing in a firing time gives the following one: "daily 04:00" asked at
    // Monday 04:00 answers Tuesday 04:00, not the same moment again.
    if (at && *at > after) return at;
  }
  return std::nullopt;
}

std::string DescribeSchedule(const TSchedule& sched) {
  char buf[96];
  switch (sched.Kind) {
    case skEvery:
      // Intervals are shown in seconds whatever unit was written, so "every 1h" reads "every
      // 3600s".
      std::snprintf(buf, sizeof buf, "every %ds", sched.EverySecs);
      break;
    case skDaily:
      std::snprintf(buf, sizeof buf, "daily %.2d:%.2d", sched.Hour, sched.Minute);
      break;
    case skWeekly: {
      // The range check keeps a hand-filled schedule, such as one with the default Weekday 0, from
      // indexing outside the table.
      const char* word = sched.Weekday >= 1 && sched.Weekday <= 7 ? kWeekdayWords[sched.Weekday - 1] : "?";
      std::snprintf(buf, sizeof buf, "weekly %s %.2d:%.2d", word, sched.Hour, sched.Minute);
      break;
    }
    case skMonthly:
      std::snprintf(buf, sizeof buf, "monthly %d %.2d:%.2d", sched.MonthDay, sched.Hour, sched.Minute);
      break;
    default:
      buf[0] = 0;
  }
  return buf;
}
