/*
 * Answers a request for one file from a single open descriptor. ServeStatic opens it, builds the
 * head lines from its size and time, then settles the conditional headers, the range and HEAD in
 * that order before any file bytes are sent. The matching functions keep no state and work on
 * header values alone, with an empty value standing for an absent header. A failed write ends the
 * answer at once with srAborted.
 */
#include "srv_static.hpp"

#include "common/unique_fd.hpp"
#include "srv_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::string_view WithoutWeakPrefix(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

struct TValidators {
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds, as Last-Modified carries it
  std::string etag;
};

// Opened without following a last link; not a regular file: invalid fd.
// O_NONBLOCK keeps a FIFO swapped in after the router's check from blocking.
UniqueFd OpenRegular(const std::string& path, TValidators& v) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  v.size = static_cast<int64_t>(st.st_size);
  v.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  v.etag = MakeETag(v.size, v.mtime);
  return fd;
}

// The head, then the bytes first..first+length-1 of the file; a small first
// piece leaves with the head.
TStaticResult SendHeadAndBytes(TResponse& response, int status, const THeadLines& lines, int fd, int64_t first,
                               int64_t length) {
  // The order matters: the held head must exist before file bytes join it, and FlushHeld sends
  // what is still waiting. The first failure stops the chain, and Finish is then not called.
  if (!response.HoldHead(status, lines, length) || !response.WriteFile(fd, first, length) || !response.FlushHeld()) {
    return srAborted;
  }
  response.Finish();
  return srOk;
}

}  // namespace

std::string CacheControlFor(const std::string& script_path, const TServerConfig& config) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string name = script_path.substr(script_path.rfind('/') + 1);
  // The first matching rule wins, so a narrow glob must stand before a broader one in the
  // configuration.
  for (const TCacheRule& rule : config.CacheRules) {
    if (GlobMatch(rule.Match, name, true) || GlobMatch(rule.Match, script_path, true)) return rule.Value;
  }
  return "";
}

bool ETagMatches(std::string_view value, std::string_view tag) {
  if (TrimControls(value) == "*") return true;
  const std::string_view bare = WithoutWeakPrefix(tag);
  for (size_t start = 0; start <= value.size();) {
    // A missing comma is clamped to the end of the value, so the last item is still compared;
    // start then becomes size + 1 and the loop ends.
    const size_t comma = std::min(value.find(',', start), value.size());
    const std::string item = TrimControls(value.substr(start, comma - start));
    if (WithoutWeakPrefix(item) == bare) return true;
    start = comma + 1;
  }
  return false;
}

bool IfRangeMatches(std::string_view value, std::string_view tag, int64_t mtime) {
  const std::string v = TrimControls(value);
  // Resuming a download needs a strong match: for the tag W/"x" the value "x" in quotes matches,
  // while W/"x" itself is refused below.
  if (!v.empty() && v[0] == '"') return v == WithoutWeakPrefix(tag);
  if (v.substr(0, 2) == "W/") return false;
  time_t date = 0;
  // The date must be equal, not merely later, and one that cannot be parsed does not match, so the
  // full file is sent.
  return ParseHttpDate(v, date) && static_cast<int64_t>(date) == mtime;
}

bool NotModified(std::string_view if_none_match, std::string_view if_modified_since, std::string_view tag,
                 int64_t mtime) {
  if (!if_none_match.empty()) return ETagMatches(if_none_match, tag);
  time_t date = 0;
  // Here a later date also counts as unchanged; an unreadable one counts as changed.
  return !if_modified_since.empty() && ParseHttpDate(if_modified_since, date) && mtime <= static_cast<int64_t>(date);
}

TStaticResult ServeStatic(TResponse& response, const TRequest& request, const std::string& real_path,
                          const std::string& script_path, const TServerConfig& config) {
  TValidators v;
  const UniqueFd fd = OpenRegular(real_path, v);
  // Nothing has been written yet, so the caller can still send its own error page.
  if (!fd.Valid()) return srNotFound;

  THeadLines lines = {"Content-Type: " + MimeTypeFor(real_path), "Last-Modified: " + FormatHttpDate(v.mtime),
                      "ETag: " + v.etag, "Accept-Ranges: bytes"};
  const std::string cache = CacheControlFor(script_path, config);
  if (!cache.empty()) lines.push_back("Cache-Control: " + cache);

  // Tested before the range, so an unchanged file gives 304 even when a range was asked for.
  if (NotModified(request.Header("if-none-match"), request.Header("if-modified-since"), v.etag, v.mtime)) {
    if (!response.WriteHead(304, lines, 0)) return srAborted;
    response.Finish();
    return srOk;
  }

  int status = 200;
  int64_t first = 0;
  // An empty file gives last = -1 and so a length of 0 further down.
  int64_t last = v.size - 1;
  const std::string range = request.Header("range");
  const std::string if_range = request.Header("if-range");
  // A range is ignored for HEAD, and when If-Range no longer names this file; the whole file is
  // then described or sent.
  if (!range.empty() && request.Method == "GET" && (if_range.empty() || IfRangeMatches(if_range, v.etag, v.mtime))) {
    const TRangeKind kind = ParseRange(range, v.size, first, last);
    if (kind == TRangeKind::rkUnsatisfiable) {
      response.SendResponse(416, "text/plain; charset=utf-8", "Range Not Satisfiable\n",
                            {"Content-Range: bytes */" + std::to_string(v.size)});
      return srOk;
    }
    if (kind == TRangeKind::rkOk) {
      status = 206;
      lines.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                      std::to_string(v.size));
    } else {
      // Restores the full extent, so the 200 answer does not depend on what ParseRange left in
      // first and last.
      first = 0;
      last = v.size - 1;
    }
  }

  // Both ends are inclusive: first 100 and last 199 make 100 bytes.
  const int64_t length = last - first + 1;
  // HEAD carries the length that the body would have, but sends no body.
  if (request.Method == "HEAD") {
    if (!response.WriteHead(status, lines, length)) return srAborted;
    response.Finish();
    return srOk;
  }
  return SendHeadAndBytes(response, status, lines, fd.Get(), first, length);
}
