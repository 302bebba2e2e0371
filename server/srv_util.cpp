/*
 * Converts between HTTP text and plain values: targets, globs, media types, dates, entity tags,
 * byte ranges and status codes. The routines are independent of each other but share strict
 * helpers; ParseNonNegative, for one, reads the numbers of both dates and ranges, so a sign, a
 * blank or an overflow is refused in both. NormalizeTarget chains StripAbsoluteForm, DecodePath
 * and RemoveDotSegments, while ParseHttpDate splits its text first and then checks each field
 * before building a time. Parsers report bad input through their return value, and callers must
 * look at that before using the outputs.
 */
#include "srv_util.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The cast keeps bytes from 128 up out of the range; as signed chars they would be negative and
// count as blanks.
bool IsCtlOrSpace(char c) { return static_cast<unsigned char>(c) <= 32; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Non-empty run of decimal digits that fits in int64_t.
bool ParseNonNegative(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tests for overflow before multiplying. With v = 922337203685477580, digit 7 gives exactly
    // the int64_t maximum and passes, while digit 8 lowers the limit to 922337203685477579 and
    // fails.
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Written only on success, so a failed parse leaves the caller's value as it was.
  value = v;
  return true;
}

// Absolute form loses scheme and authority; the rest must be origin form.
std::string_view StripAbsoluteForm(std::string_view target) {
  if (!StartsWith(target, "http://") && !StartsWith(target, "https://")) return target;
  std::string_view rest = target.substr(target.find("//") + 2);
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A '+' stays a plus
// sign. On failure `out` may hold a partial path.
bool DecodePath(std::string_view raw, std::string& out, std::string& error) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) {
        error = "truncated percent escape";
        return false;
      }
      int hi = HexDigitValue(raw[i + 1]);
      int lo = HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) {
        error = "bad percent escape";
        return false;
      }
      c = static_cast<char>(hi * 16 + lo);
      // Must be tested while it is still known that the byte came from an escape; a plain '/' is
      // valid and passes.
      if (c == '/' || c == '\\') {
        error = "encoded slash";
        return false;
      }
      i += 2;
    }
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) {
      error = "control character in path";
      return false;
    }
    if (c == '\\') {
      error = "backslash in path";
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// Keeps a stack of segments: "/a//b/./c/../d" leaves a, b and d, giving "/a/b/d". The segments are
// views into `decoded`, so `path` must be a different string.
bool RemoveDotSegments(std::string_view decoded, std::string& path, std::string& error) {
  // A final dot segment names a directory, so its slash is kept: "/a/b/.." becomes "/a/".
  bool trailing = decoded.ends_with("/") || decoded.ends_with("/.") || decoded.ends_with("/..");
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= decoded.size()) {
    size_t end = decoded.find('/', pos);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view seg = decoded.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (kept.empty()) {
        error = "path climbs above the root";
        return false;
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  path = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) path += '/';
    path.append(kept[i]);
  }
  // With nothing kept the path is already "/", and another slash would make it "//".
  if (!kept.empty() && trailing) path += '/';
  return true;
}

// In "08:49:37" the fields start at 0, 3 and 6. The length test comes first because substr throws
// when its start lies past the end.
bool ParseTwoDigits(std::string_view field, size_t at, int& value) {
  if (field.size() < at + 2) return false;
  int64_t v = 0;
  if (!ParseNonNegative(field.substr(at, 2), v)) return false;
  value = static_cast<int>(v);
  return true;
}

// The month must be 1 to 12, as it indexes the table. Century years are leap only when divisible
// by 400: February has 29 days in 2000 but 28 in 2100.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return (month == 2 && leap) ? 29 : kDays[month - 1];
}

// The returned views point into `buffer`, so the caller must keep it alive and unchanged while
// using them. Turning commas into spaces makes "Sun,06" split like "Sun, 06".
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

// Gives 1 to 12 without regard to case, or 0 for an unknown name; a full name such as "November"
// fails on its length.
int MonthNumber(std::string_view name) {
  for (size_t m = 0; m < kMonthNames.size(); ++m) {
    std::string_view want(kMonthNames[m]);
    if (name.size() == want.size() && AsciiLowerCase(name) == AsciiLowerCase(want)) return static_cast<int>(m) + 1;
  }
  return 0;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool NormalizeTarget(std::string_view target, std::string& path, std::string& query,
                     std::string& error) {
  path.clear();
  query.clear();
  error.clear();
  std::string_view t = StripAbsoluteForm(target);
  if (t.empty() || t[0] != '/') {
    error = "target must start with /";
    return false;
  }
  // Without a '#', find returns npos and substr keeps the whole text. The fragment goes first, so
  // a '?' inside it cannot start a query.
  t = t.substr(0, t.find('#'));
  std::string_view raw_path = t;
  size_t q = t.find('?');
  std::string query_text;
  if (q != std::string_view::npos) {
    query_text.assign(t.substr(q + 1));
    raw_path = t.substr(0, q);
  }
  std::string decoded;
  std::string normal;
  if (!DecodePath(raw_path, decoded, error) || !RemoveDotSegments(decoded, normal, error)) return false;
  path = std::move(normal);
  query = std::move(query_text);
  return true;
}

// Matches the whole text without recursion; '*' also crosses '/'. For "*ab" on "aab", the star
// first takes nothing, 'b' then fails against the second 'a', and the retry with the star taking
// one byte succeeds.
bool GlobMatch(std::string_view pattern, std::string_view text, bool fold) {
  auto same = [fold](char a, char b) { return fold ? AsciiLowerChar(a) == AsciiLowerChar(b) : a == b; };
  size_t p = 0, t = 0;
  // Only the latest star needs revisiting: an earlier star can always absorb
  // whatever a retry of the later one would, so backtracking further is moot.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so that a '*' in the text cannot use up the star of
    // the pattern as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    // The star takes one more byte and matching resumes right behind it. star_t only grows, so the
    // loop ends.
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up; what remains of the pattern may only be stars, as with "a*" on "a".
  return p == pattern.size();
}

std::string ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  // Cutting the directory first keeps its dots out of the search: "v1.2/readme" has no extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives "", while "x.tar.gz"
  // gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return "";
  return AsciiLowerCase(base.substr(dot));
}

std::string MimeTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".vtt", "text/vtt; charset=utf-8"},
  };
  std::string ext = ExtensionOf(name);
  if (!ext.empty()) {
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string FormatHttpDate(time_t t) {
  struct tm tm {};
  // Fails for a time whose year does not fit in an int. Falling back to the epoch keeps the
  // weekday and month valid as indexes into the name tables.
  if (gmtime_r(&t, &tm) == nullptr) {
    time_t zero = 0;
    gmtime_r(&zero, &tm);
  }
  // Formatted by hand: this runs for every response head.
  const auto two = [](std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  out.reserve(32);
  out.append(kDayNames[tm.tm_wday]).append(", ");
  two(out, tm.tm_mday);
  out.append(" ").append(kMonthNames[tm.tm_mon]).append(" ").append(std::to_string(tm.tm_year + 1900)).append(" ");
  two(out, tm.tm_hour);
  out += ':';
  two(out, tm.tm_min);
  out += ':';
  two(out, tm.tm_sec);
  out.append(" GMT");
  return out;
}

// Reads fields by position, as in "Sun, 06 Nov 1994 08:49:37 GMT". The first and sixth must be
// present, but their text is not compared.
bool ParseHttpDate(std::string_view text, time_t& out) {
  out = 0;
  std::string buffer;
  std::vector<std::string_view> f = SplitDateFields(text, buffer);
  if (f.size() < 6) return false;
  int64_t day = 0, year = 0;
  int hour = 0, minute = 0, second = 0;
  int month = MonthNumber(f[2]);
  if (!ParseNonNegative(f[1], day) || month == 0 || !ParseNonNegative(f[3], year)) return false;
  if (!ParseTwoDigits(f[4], 0, hour) || !ParseTwoDigits(f[4], 3, minute) || !ParseTwoDigits(f[4], 6, second))
    return false;
  // The order matters: the year is bounded before it is narrowed to int, and the month was checked
  // above, before DaysInMonth uses it as an index.
  if (year < 1970 || year >= 10000 || day < 1 || day > DaysInMonth(static_cast<int>(year), month)) return false;
  if (hour >= 24 || minute >= 60 || second >= 60) return false;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  out = timegm(&tm);
  return true;
}

std::string MakeETag(int64_t size, int64_t mtime) {
  char buf[64];
  // Size 1024 and mtime 255 give W/"400-ff". Two 64-bit values take at most 32 hex digits, so the
  // buffer has room to spare.
  std::snprintf(buf, sizeof buf, "W/\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime));
  return buf;
}

// Reads a single byte range into inclusive offsets. The outputs describe the whole file unless
// rkOk is returned; for an empty file that means last = -1.
TRangeKind ParseRange(std::string_view value, int64_t size, int64_t& first, int64_t& last) {
  first = 0;
  last = size - 1;
  std::string v = AsciiLowerCase(TrimControls(value));
  if (v.empty()) return TRangeKind::rkNone;
  if (!StartsWith(v, "bytes=")) return TRangeKind::rkIgnore;
  std::string set = TrimControls(std::string_view(v).substr(6));
  size_t dash = set.find('-');
  // A list of ranges is not served in parts; it counts as rkIgnore, like a malformed value.
  if (set.find(',') != std::string::npos || dash == std::string::npos) return TRangeKind::rkIgnore;
  std::string a = TrimControls(std::string_view(set).substr(0, dash));
  std::string b = TrimControls(std::string_view(set).substr(dash + 1));
  if (a.empty() && b.empty()) return TRangeKind::rkIgnore;

  if (a.empty()) {
    int64_t n = 0;
    if (!ParseNonNegative(b, n)) return TRangeKind::rkIgnore;
    if (n == 0 || size <= 0) return TRangeKind::rkUnsatisfiable;
    // A suffix counts from the end: "bytes=-500" of 1000 bytes gives 500 to 999, and of 200 bytes
    // the whole file, since the min keeps first from going negative.
    first = size - std::min(n, size);
    last = size - 1;
    return TRangeKind::rkOk;
  }

  int64_t from = 0, to = size - 1;
  if (!ParseNonNegative(a, from)) return TRangeKind::rkIgnore;
  if (!b.empty()) {
    // A reversed range such as "5-2" is ignored even when its start lies past the end, because
    // this test runs before the one against the size.
    if (!ParseNonNegative(b, to) || to < from) return TRangeKind::rkIgnore;
  } else if (size <= 0) {
    return TRangeKind::rkIgnore;  // an open range of an empty file has no last byte
  }
  if (from >= size) return TRangeKind::rkUnsatisfiable;
  first = from;
  // The end may exceed the file: "bytes=900-5000" of 1000 bytes gives 900 to 999.
  last = std::min(to, size - 1);
  return TRangeKind::rkOk;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted code still gets a non-empty phrase.
    default: return "Status";
  }
}
