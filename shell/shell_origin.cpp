/*
 * Splits http and https URLs into scheme, host and port, and gives up on a form it does not
 * accept. IsOwnOrigin compares two such results, so differences in letter case or a written
 * default port do not matter, and a URL that fails to parse matches nothing. IsChallengeHost does
 * without the parser and compares the raw host text whole.
 */
#include "shell_origin.hpp"

#include "common/text_util.hpp"

namespace {

const char* const kChallengeHosts[] = {"challenges.cloudflare.com", "static.cloudflareinsights.com"};

// The cast is needed because isalnum is undefined for negative char values, which bytes above 127
// can be.
bool ValidHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // Checks the characters between the brackets, not the address's form: "[::1]" passes.
    for (size_t i = 1; i + 1 < host.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.') return false;
    return true;
  }
  for (const char c : host)
    if (!ValidHostChar(c)) return false;
  return true;
}

}  // namespace

std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  // A slash before the colon ends the search with "", so "a/b:c" has no scheme, but
  // "localhost:8080" yields "localhost".
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return AsciiLowerCase(url.substr(0, colon));
}

std::optional<TOrigin> ParseOrigin(const std::string& url) {
  TOrigin origin;
  origin.Scheme = UrlScheme(url);
  if (origin.Scheme != "http" && origin.Scheme != "https") return std::nullopt;
  const size_t start = origin.Scheme.size() + 1;
  if (url.compare(start, 2, "//") != 0) return std::nullopt;
  const size_t from = start + 2;
  // Browsers read a backslash in http and https URLs as a slash, so it ends the host here too.
  const size_t end = url.find_first_of("/?#\\", from);
  std::string authority = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
  // Credentials before the host are refused rather than parsed around.
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string port_text;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // Colons inside an IPv6 literal are not port marks: in "[::1]" the last colon comes before the
  // bracket, in "[::1]:8080" after it.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port_text = authority.substr(colon + 1);
    authority.resize(colon);
  }
  origin.Host = AsciiLowerCase(authority);
  if (!ValidHost(origin.Host)) return std::nullopt;
  origin.Port = origin.Scheme == "https" ? 443 : 80;
  if (!port_text.empty() && !ParseDecimalTo(port_text, origin.Port)) return std::nullopt;
  if (port_text.empty() && colon != std::string::npos && colon == authority.size()) return origin;
  if (origin.Port < 1 || origin.Port > 65535) return std::nullopt;
  return origin;
}

bool IsOwnOrigin(const std::string& url, const std::string& app_url, const std::string& splash_path) {
  if (url == "about:blank") return true;
  if (!splash_path.empty() && url == "file://" + splash_path) return true;
  const auto own = ParseOrigin(app_url);
  const auto other = ParseOrigin(url);
  return own && other && *own == *other;
}

bool IsChallengeHost(const std::string& url) {
  // The 8 below is the length of this prefix. A port or user name stays in the compared text and
  // so prevents a match.
  if (url.rfind("https://", 0) != 0) return false;
  const size_t slash = url.find('/', 8);
  const std::string host = url.substr(8, slash == std::string::npos ? std::string::npos : slash - 8);
  for (const char* candidate : kChallengeHosts)
    if (host == candidate) return true;
  return false;
}
