/*
 * Turns a time_t into HTTP date text and back, in UTC both ways. Formatting derives date and clock
 * from a day count and joins them with fixed English names. Parsing splits the text into fields,
 * checks the numbers and their ranges, and only then fills the tm for timegm, so a refused text
 * leaves the result at 0.
 */
#include "srv_date.hpp"

#include "common/text_util.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Without the cast, bytes from 128 up would be negative where char is signed and would count as
// blanks.
bool IsCtlOrSpace(char c) { return static_cast<unsigned char>(c) <= 32; }

bool ParseTwoDigits(std::string_view field, size_t at, int& value) {
  if (field.size() < at + 2) return false;
  const std::optional<uint64_t> v = ParseDigits(field.substr(at, 2));
  if (!v) return false;
  value = static_cast<int>(*v);
  return true;
}

// The month must be 1 to 12, since it indexes the table unchecked. February has 29 days in 2000
// but 28 in 2100.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return (month == 2 && leap) ? 29 : kDays[month - 1];
}

// The fields are views into `buffer`, so the caller must keep it alive and unchanged while using
// them. Commas become spaces first, so "Sun,06" splits like "Sun, 06".
std::vector<std::string_view> SplitDateFields(std::string_view text, std::string& buffer) {
  buffer.assign(text);
  for (char& c : buffer) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string_view> fields;
  std::string_view rest(buffer);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsCtlOrSpace(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsCtlOrSpace(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

int MonthNumber(std::string_view name) {
  for (size_t m = 0; m < kMonthNames.size(); ++m) {
    std::string_view want(kMonthNames[m]);
    if (name.size() == want.size() && AsciiLowerCase(name) == AsciiLowerCase(want)) return static_cast<int>(m) + 1;
  }
  return 0;
}

}  // namespace

std::string FormatHttpDate(time_t t) {
  using namespace std::chrono;
  // Counted from the days since 1970, not with gmtime_r: that takes the C
  // library's time-zone lock, a page every forked child would copy.
  constexpr time_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr time_t kLast = 253402300799;   // 9999-12-31 23:59:59
  const sys_seconds when{seconds{t >= kFirst && t <= kLast ? t : 0}};
  // Rounding down keeps the time of day non-negative before 1970: t = -1 gives 31 Dec 1969 and
  // 23:59:59.
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{when - day};
  const auto two = [](std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  out.reserve(32);
  out.append(kDayNames[weekday{day}.c_encoding()]).append(", ");
  two(out, static_cast<unsigned>(date.day()));
  out.append(" ").append(kMonthNames[static_cast<unsigned>(date.month()) - 1]).append(" ");
  out.append(std::to_string(static_cast<int>(date.year()))).append(" ");
  two(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  two(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  two(out, static_cast<unsigned>(clock.seconds().count()));
  out.append(" GMT");
  return out;
}

bool ParseHttpDate(std::string_view text, time_t& out) {
  out = 0;
  std::string buffer;
  std::vector<std::string_view> f = SplitDateFields(text, buffer);
  // Weekday, day, month, year, time and zone; the first and last must be present but are not read.
  if (f.size() < 6) return false;
  const std::optional<uint64_t> day_digits = ParseDigits(f[1], INT64_MAX);
  const std::optional<uint64_t> year_digits = ParseDigits(f[3], INT64_MAX);
  int hour = 0, minute = 0, second = 0;
  int month = MonthNumber(f[2]);
  if (!day_digits || month == 0 || !year_digits) return false;
  const auto day = static_cast<int64_t>(*day_digits);
  const auto year = static_cast<int64_t>(*year_digits);
  if (!ParseTwoDigits(f[4], 0, hour) || !ParseTwoDigits(f[4], 3, minute) || !ParseTwoDigits(f[4], 6, second))
    return false;
  // The year is tested first, so the cast to int cannot overflow, and month is already known to be
  // 1 to 12. 29 Feb 2023 fails here because 29 > 28.
  if (year < 1970 || year >= 10000 || day < 1 || day > DaysInMonth(static_cast<int>(year), month)) return false;
  if (hour >= 24 || minute >= 60 || second >= 60) return false;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. The header's example
  // date, with tm_year 94 and tm_mon 10, gives 784111777.
  out = timegm(&tm);
  return true;
}
