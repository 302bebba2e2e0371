// Origins of URLs: which pages are the app's own (exactly the scheme, host
// and port of --url, plus the shell's own generated pages and splash file),
// and which belong to the challenge service that may load inside the view.
// Pure text routines; callers pass the app URL.
#pragma once

#include <optional>
#include <string>

struct TOrigin {
  std::string Scheme;  // lower case
  std::string Host;    // lower case; an IPv6 literal keeps its brackets
  int Port = 0;        // the scheme's default when none is written
  bool operator==(const TOrigin&) const = default;
};

// The origin of an http or https URL; nullopt for other schemes, a missing
// or malformed host, or a port that is not a number up to 65535.
std::optional<TOrigin> ParseOrigin(const std::string& url);

// `url` has the origin of `app_url`, or is a page the shell generates
// ("about:blank") or the splash file ("file://" + `splash_path`, when set).
bool IsOwnOrigin(const std::string& url, const std::string& app_url, const std::string& splash_path = "");

// An https URL whose host is one of the two challenge hosts.
bool IsChallengeHost(const std::string& url);

// The scheme in lower case ("" when the URL has none).
std::string UrlScheme(const std::string& url);
