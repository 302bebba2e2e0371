/*
 * Reduces a request target to a rooted, decoded path and its raw query. NormalizeTarget drops
 * scheme and authority, cuts the fragment, splits at the first '?', and passes only the path part
 * through DecodePath and then RemoveDotSegments. Each helper that can fail returns false with
 * `error` filled. The work goes on in local strings, so the caller's path and query stay empty
 * unless both steps succeed.
 */
#include "srv_target.hpp"

#include <utility>
#include <vector>

namespace {

// Absolute form loses scheme and authority; the rest must be origin form.
std::string_view StripAbsoluteForm(std::string_view target) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return target;
  std::string_view rest = target.substr(target.find("//") + 2);
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

bool DecodePath(std::string_view raw, std::string& out, std::string& error) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here at i = 0 (2 >= 2), while "%41"
      // passes (2 < 3).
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
      // Once decoded, this slash would look like a real separator to RemoveDotSegments and split
      // one segment into two.
      if (c == '/' || c == '\\') {
        error = "encoded slash";
        return false;
      }
      i += 2;
    }
    unsigned char b = static_cast<unsigned char>(c);
    // Tested after decoding, so "%00" is refused just like a raw NUL byte.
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

bool RemoveDotSegments(std::string_view decoded, std::string& path, std::string& error) {
  bool trailing = decoded.ends_with("/") || decoded.ends_with("/.") || decoded.ends_with("/..");
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // The <= admits the empty segment after a final slash, which is skipped; pos then becomes size +
  // 1 and ends the loop.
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
  if (!kept.empty() && trailing) path += '/';
  return true;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool NormalizeTarget(std::string_view target, std::string& path, std::string& query, std::string& error) {
  path.clear();
  query.clear();
  error.clear();
  std::string_view t = StripAbsoluteForm(target);
  if (t.empty() || t[0] != '/') {
    error = "target must start with /";
    return false;
  }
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
