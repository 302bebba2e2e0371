/*
 * Takes a parsed request to its answer: an error page, a redirect, a static file or a PHP script.
 * RouteRequest checks the method and host, normalizes the target, finds the mount, and walks the
 * path through the folder on disk until it meets a file or runs out of segments. The TWalk result
 * carries the script path, the path info and whether links were met, and later steps build on it.
 * Deny rules are applied to the requested path, to the file chosen, and to where a link leads. PHP
 * goes out through the shared hooks, static files through ServeStatic.
 */
#include "srv_router.hpp"

#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "srv_static.hpp"
#include "srv_util.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Poll bodies are read whole into memory, so larger ones are left to the PHP route.
constexpr int64_t kMaxPollBody = 65536;

bool IsKnownMethod(const std::string& method) {
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  // The comparison is case-sensitive, so "get" is not a known method.
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
}

// Pieces between "/", empty ones included, after the leading slashes.
std::vector<std::string> SplitKeepingEmpty(const std::string& path) {
  std::vector<std::string> pieces;
  const size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return pieces;
  for (size_t at = start;;) {
    const size_t slash = path.find('/', at);
    // On the last piece slash is npos, and the huge count that results is cut by substr to the
    // rest of the path. "//a//b/" gives "a", "", "b" and "".
    pieces.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return pieces;
}

std::vector<std::string> NonEmptySegments(const std::string& path) {
  std::vector<std::string> segments = SplitKeepingEmpty(path);
  // Without the empty pieces, "a//b/" and "a/b" walk the same folders; a caller that cares about a
  // trailing slash has to look at the original text.
  segments.erase(std::remove(segments.begin(), segments.end(), std::string()), segments.end());
  return segments;
}

// The root followed by a path that begins with "/"; a root of "/" adds nothing.
std::string UnderRoot(const std::string& root, const std::string& rel) { return root == "/" ? rel : root + rel; }

// The part of a real path inside the real root, beginning with "/".
std::string RootRelative(const std::string& root, const std::string& real) {
  // Cuts by length alone, so the path must already have passed IsInsideRoot: root "/srv/www" and
  // "/srv/www/a/b.php" give "/a/b.php".
  return root == "/" ? real : real.substr(root.size());
}

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// Where the walk over the mount's folder ended.
struct TWalk {
  enum TKind { wkFile, wkDirectory, wkFileInMiddle, wkMissing } Kind = wkDirectory;
  std::string ScriptPath;  // wkFile
  std::string PathInfo;    // wkFile, PHP scripts only
  std::string Folder;      // wkDirectory: the folder reached, "" for the root
  // Every name passed is a plain entry (no link, no dot segment), so the
  // path under the canonical root is already canonical.
  bool Plain = true;
};

enum class TEntry { Directory, File, Other };

// What the path names, following links; a link or a dot segment clears plain.
TEntry EntryKind(const std::string& path, const std::string& name, bool& plain) {
  struct stat st {};
  // lstat sees the link itself, which stat would hide; the second call then replaces st with what
  // the link leads to. A missing entry or a dangling link comes back as Other.
  if (::lstat(path.c_str(), &st) != 0) return TEntry::Other;
  if (S_ISLNK(st.st_mode) || name == "." || name == "..") {
    plain = false;
    if (::stat(path.c_str(), &st) != 0) return TEntry::Other;
  }
  if (S_ISDIR(st.st_mode)) return TEntry::Directory;
  return S_ISREG(st.st_mode) ? TEntry::File : TEntry::Other;
}

// Follows the segments from the mount's root, descending while they name folders. With ".php"
// configured, "app/run.php/x/y/" gives ScriptPath "/app/run.php" and PathInfo "/x/y/", provided
// app is a folder and run.php a file.
TWalk WalkMount(const TServerConfig& config, const TMount& mount, const std::string& remainder) {
  TWalk walk;
  const std::vector<std::string> segments = NonEmptySegments(remainder);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string candidate = walk.Folder + "/" + segments[i];
    const TEntry kind = EntryKind(UnderRoot(mount.RootReal, candidate), segments[i], walk.Plain);
    // Folders are tested before the script extension, so a folder named like a script is entered,
    // not run.
    if (kind == TEntry::Directory) {
      walk.Folder = candidate;
      continue;
    }
    if (kind != TEntry::File) {
      walk.Kind = TWalk::wkMissing;
      return walk;
    }
    if (IsPhpScript(config, segments[i])) {
      walk.Kind = TWalk::wkFile;
      walk.ScriptPath = candidate;
      for (size_t j = i + 1; j < segments.size(); ++j) walk.PathInfo += "/" + segments[j];
      // The split dropped the trailing slash, so it is put back for the script to see.
      if (!walk.PathInfo.empty() && EndsWithSlash(remainder)) walk.PathInfo += "/";
      return walk;
    }
    // A static file takes no path info: segments after it make the request a wkFileInMiddle, which
    // is answered with 404.
    walk.Kind = i + 1 == segments.size() ? TWalk::wkFile : TWalk::wkFileInMiddle;
    walk.ScriptPath = candidate;
    return walk;
  }
  // The segments ran out on a folder. An empty remainder ends here too, with Folder still "" for
  // the root.
  return walk;
}

// The first index name that is a regular file in the folder; "" when none.
std::string FindIndex(const TMount& mount, TWalk& walk) {
  for (const std::string& name : mount.Index) {
    const std::string candidate = walk.Folder + "/" + name;
    // Works on a copy, so a linked index name that is passed over does not clear Plain for the one
    // finally chosen.
    bool plain = walk.Plain;
    if (EntryKind(UnderRoot(mount.RootReal, candidate), name, plain) == TEntry::File) {
      walk.Plain = plain;
      return candidate;
    }
  }
  return "";
}

// The canonical path of the walk's file; "" when it cannot be resolved.
std::string RealPathOf(const TMount& mount, const TWalk& walk) {
  const std::string path = UnderRoot(mount.RootReal, walk.ScriptPath);
  // A plain walk saves the resolving step; after a link or dot segment the path has to be
  // resolved, or the root check would judge the wrong place.
  return walk.Plain ? path : ResolveRealPath(path);
}

bool NotFound(TResponse& response, const TRequest& request, const std::string& message = "not found") {
  SendErrorPage(response, &request, 404, message, request.Path);
  return true;
}

bool IsBridgePoll(const TServerConfig& config, const TRequest& request, const std::string& script_path) {
  // The hook needs the whole body in one buffer of known size, hence no chunked body and a
  // declared length from 1 to kMaxPollBody.
  return config.BridgePoll && RouterHooks().HandleBridgePoll != nullptr && request.Method == "POST" &&
         script_path == "/bridge.php" && !request.Chunked && request.ContentLength >= 1 &&
         request.ContentLength <= kMaxPollBody;
}

// The whole declared body, or false after answering 408 / 400.
bool ReadPollBody(TResponse& response, TRequest& request, TBodyReader& body, std::string& out) {
  out.assign(static_cast<size_t>(request.ContentLength), '\0');
  int64_t got = 0;
  int64_t last = 0;
  while (got < request.ContentLength) {
    // A read may return less than asked for, so the loop continues at got until the declared
    // length is reached; a result below 1 ends it early.
    last = body.Read(out.data() + got, request.ContentLength - got);
    if (last < 1) break;
    got += last;
  }
  if (got == request.ContentLength) return true;
  // Part of the body may still be unread, and its bytes would be taken for the next request on
  // this connection.
  response.KeepAlive = false;
  if (last == -3) {
    SendErrorPage(response, &request, 408, "timed out reading the request body", "");
  } else {
    SendErrorPage(response, &request, 400, "malformed request body", "");
  }
  return false;
}

// The script a request resolved to.
struct TPhpTarget {
  const TMount& mount;
  const std::string& real_path;
  const TWalk& walk;
};

bool RunPhp(TConn& conn, TRequest& request, TResponse& response, TBodyReader& body, const TServerConfig& config,
            const TPhpTarget& target) {
  const auto& [mount, real_path, walk] = target;
  // Checked before the poll shortcut as well as the dispatch, so neither can run a script from a
  // static-only folder.
  if (InStaticOnlyDir(mount, walk.ScriptPath)) {
    SendErrorPage(response, &request, 403, "scripts are not executed in this folder", request.Path);
    return true;
  }
  // The root mount's prefix is left out to avoid a double slash: "/run.php" stays as it is there
  // and becomes "/app/run.php" under a mount at "/app".
  const std::string script_name = mount.Prefix == "/" ? walk.ScriptPath : mount.Prefix + walk.ScriptPath;
  std::string read_body;
  if (IsBridgePoll(config, request, walk.ScriptPath)) {
    if (!ReadPollBody(response, request, body, read_body)) return false;
    const std::optional<std::string> answer =
        RouterHooks().HandleBridgePoll({.mount_root = mount.RootReal,
                                        .session_dir = config.SessionDir,
                                        .supervisor_dir = config.SupervisorDir,
                                        .session_days = config.SessionDays,
                                        .cookie = request.Header("cookie"),
                                        .body = read_body,
                                        .origin = request.Header("origin"),
                                        .host = request.Header("host"),
                                        .content_type = request.Header("content-type"),
                                        .tls = conn.Ssl != nullptr,
                                        .peer_uid = conn.PeerUid});
    // Without an answer the request continues to PHP. The body has been consumed by then, which is
    // why read_body is handed on with the reader.
    if (answer) {
      response.SendResponse(200, "application/json", *answer,
                            {"X-Vlm-Native: bridge-poll", "Expires: Thu, 19 Nov 1981 08:52:00 GMT",
                             "Cache-Control: no-store, no-cache, must-revalidate", "Pragma: no-cache"});
      return response.KeepAlive;
    }
  }
  if (RouterHooks().DispatchPhp == nullptr) {
    SendErrorPage(response, &request, 502, "the PHP backend is not reachable", script_name);
  } else {
    RouterHooks().DispatchPhp({.response = response,
                               .request = request,
                               .conn = conn,
                               .mount = mount,
                               .script_file = real_path,
                               .script_name = script_name,
                               .path_info = walk.PathInfo,
                               .body = body,
                               .config = config,
                               .read_body = read_body});
  }
  // Read after the dispatch, because the handler works on the same response and may have cleared
  // KeepAlive.
  return response.KeepAlive;
}

bool ServeFile(TResponse& response, TRequest& request, const TServerConfig& config, const std::string& real_path,
               const std::string& script_path) {
  if (request.Method != "GET" && request.Method != "HEAD") {
    SendErrorPage(response, &request, 405, "static files accept GET and HEAD only", "");
    return true;
  }
  // A missing file still gets a complete 404 answer and returns true; an aborted one returns false
  // with no error page, since part of the response may be out.
  switch (ServeStatic(response, request, real_path, script_path, config)) {
    case srOk:
      return true;
    case srNotFound:
      return NotFound(response, request);
    case srAborted:
      break;
  }
  return false;
}

}  // namespace

TRouterHooks& RouterHooks() {
  // The single instance is created on first use, and callers change it through the returned
  // reference. The request code tests a hook for null before calling it.
  static TRouterHooks hooks;
  return hooks;
}

bool RouteRequest(TConn& conn, TRequest& request, TResponse& response, std::unique_ptr<TBodyReader>& body,
                  const TServerConfig& config) {
  if (!IsKnownMethod(request.Method)) {
    SendErrorPage(response, &request, 405, "method not allowed", "");
    return false;
  }
  if (!HostAllowed(config, request.Host)) {
    SendErrorPage(response, &request, 421, "this Host is not served here", "");
    return false;
  }
  std::string error;
  // Fills Path and Query from the raw target; the mount lookup, deny checks and walk below depend
  // on the normalized Path.
  if (!NormalizeTarget(request.Target, request.Path, request.Query, error)) {
    SendErrorPage(response, &request, 400, "bad request path: " + error, "");
    return false;
  }
  // Answered before the mount lookup, so OPTIONS gets 204 for paths that do not exist too.
  if (request.Method == "OPTIONS") {
    response.SendResponse(204, "text/plain", "");
    return true;
  }
  // Kept with its "?" so that both redirects below can append it unchanged and lose no parameters.
  const std::string query = request.Query.empty() ? "" : "?" + request.Query;
  if (request.Path == "/" && !config.RootRedirect.empty()) {
    SendRedirect(response, 302, config.RootRedirect + query);
    return true;
  }

  std::string remainder;
  const TMount* mount = FindMount(config, request.Path, remainder);
  if (mount == nullptr || IsDenied(config, *mount, remainder)) return NotFound(response, request);

  TWalk walk = WalkMount(config, *mount, remainder);
  if (walk.Kind == TWalk::wkMissing || walk.Kind == TWalk::wkFileInMiddle) return NotFound(response, request);
  if (walk.Kind == TWalk::wkDirectory) {
    // Browsers resolve relative links against the last slash, so a folder needs one at the end:
    // "/docs" with query "x=1" is sent to "/docs/?x=1".
    if (!EndsWithSlash(remainder)) {
      SendRedirect(response, 301, EncodePathForLocation(request.Path) + "/" + query);
      return true;
    }
    walk.ScriptPath = FindIndex(*mount, walk);
    if (walk.ScriptPath.empty()) return NotFound(response, request, "no index file here (directory listing is off)");
  }

  const std::string real_path = RealPathOf(*mount, walk);
  // Links are followed during the walk, so the final location is what decides; one that leads out
  // of the root is answered as not found.
  if (real_path.empty() || !IsInsideRoot(mount->RootReal, real_path)) return NotFound(response, request);
  // Repeated because ScriptPath may now end in an index name that was not part of the requested
  // path.
  if (IsDenied(config, *mount, walk.ScriptPath)) return NotFound(response, request);
  // A link may lead to a denied name under another one: judge where it ends.
  if (!walk.Plain && IsDenied(config, *mount, RootRelative(mount->RootReal, real_path))) {
    return NotFound(response, request);
  }

  if (!IsPhpScript(config, walk.ScriptPath)) return ServeFile(response, request, config, real_path, walk.ScriptPath);
  return RunPhp(conn, request, response, *body, config, {.mount = *mount, .real_path = real_path, .walk = walk});
}

void SendErrorPage(TResponse& response, const TRequest* request, int status, const std::string& message,
                   const std::string& path) {
  static const std::string kAllow = "Allow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";
  const THeadLines lines = status == 405 ? THeadLines{kAllow} : THeadLines{};
  // After these statuses the input may be partly unread or the server in trouble, so the
  // connection is not reused.
  if (status == 400 || status == 408 || status == 413 || status == 414 || status == 431 || status >= 500) {
    response.KeepAlive = false;
  }
  const std::string code = std::to_string(status);
  // A null request has no Accept header to consult and gets the HTML page.
  if (request != nullptr && WantsJson(*request, path)) {
    const std::string body = "{\"ok\":false,\"status\":" + code + ",\"error\":" + WriteJsonString(message) + "}\n";
    response.SendResponse(status, "application/json; charset=utf-8", body, lines);
    return;
  }
  const std::string title = code + " " + ReasonPhrase(status);
  const std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head><body><h1>" + title + "</h1><p>" + HtmlEscape(message) +
                           "</p></body></html>\n";
  response.SendResponse(status, "text/html; charset=utf-8", body, lines);
}

void SendRedirect(TResponse& response, int status, const std::string& location) {
  response.SendResponse(status, "text/plain; charset=utf-8", "redirecting to " + location + "\n",
                        {"Location: " + location});
}

namespace {

// The q-value in thousandths that an Accept value gives one media type by
// name (wildcards not counted); -1 when the type is not named.
int AcceptQuality(std::string_view accept, std::string_view type) {
  // For "text/html;q=0.8, application/json" the result is 800 for HTML and 1000 for JSON. Names
  // are compared exactly, so the caller must lowercase the header first.
  int best = -1;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semi = range.find(';');
    if (TrimControlsView(range.substr(0, semi)) != type) continue;
    int quality = 1000;
    for (std::string_view params = semi == std::string_view::npos ? "" : range.substr(semi + 1); !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view param = TrimControlsView(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.substr(0, 2) != "q=") continue;
      // "0", "0.5", "1.000": the first three decimals, the rest ignored.
      const std::string_view q = param.substr(2);
      // A q that does not start with 0 or 1 counts as 0, which is a refusal, not the default of
      // 1000.
      quality = q.empty() || q[0] < '0' || q[0] > '1' ? 0 : (q[0] - '0') * 1000;
      // The scale falls 100, 10, 1 over the three decimals, so "0.75" adds 700 and 50; a non-digit
      // ends the number and keeps what was read.
      for (size_t i = 2, scale = 100; q.size() > 1 && q[1] == '.' && i < q.size() && i < 5; ++i, scale /= 10) {
        if (q[i] < '0' || q[i] > '9') break;
        quality += (q[i] - '0') * static_cast<int>(scale);
      }
      // "1.5" adds up to 1500 and is cut to the highest valid quality.
      quality = std::min(quality, 1000);
    }
    best = std::max(best, quality);
  }
  return best;
}

}  // namespace

bool WantsJson(const TRequest& request, const std::string& path) {
  const std::string accept = AsciiLowerCase(request.Header("accept"));
  // A browser's navigation: a person reads the answer.
  if (AcceptQuality(accept, "text/html") > std::max(AcceptQuality(accept, "application/json"), 0)) return false;
  if (accept.find("application/json") != std::string::npos) return true;
  return ExtensionOf(path) == ".php";
}

std::string HostWithoutPort(const std::string& host) {
  std::string h = AsciiLowerCase(TrimControls(host));
  // A bracketed IPv6 address has colons of its own, so the cut is made at the bracket:
  // "[::1]:8080" gives "[::1]", while "Example.com:80" gives "example.com".
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  return h.substr(0, h.find(':'));
}

bool HostAllowed(const TServerConfig& config, const std::string& host) {
  // An empty list switches the check off, and a request without a host passes even when a list is
  // set.
  if (config.AllowedHosts.empty() || host.empty()) return true;
  const std::string name = HostWithoutPort(host);
  return std::any_of(config.AllowedHosts.begin(), config.AllowedHosts.end(),
                     [&](const std::string& entry) { return GlobMatch(AsciiLowerCase(entry), name, false); });
}

bool IsAllowListed(const TServerConfig& config, const std::string& segment) {
  return std::any_of(config.Allow.begin(), config.Allow.end(),
                     [&](const std::string& glob) { return GlobMatch(glob, segment, false); });
}

bool IsDenied(const TServerConfig& config, const TMount& mount, const std::string& path) {
  for (const std::string& segment : SplitKeepingEmpty(path)) {
    // An allowed segment is excused from the server-wide deny list only. Its neighbours are still
    // checked, and so is the whole path against the mount's own list below.
    if (segment.empty() || IsAllowListed(config, segment)) continue;
    for (const std::string& glob : config.Deny) {
      if (GlobMatch(glob, segment, true)) return true;
    }
  }
  // The mount's globs see the path without leading slashes. For an empty or all-slash path the
  // search gives npos, and min turns that into the length, so substr yields "" instead of
  // throwing.
  const std::string relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  return std::any_of(mount.Deny.begin(), mount.Deny.end(),
                     [&](const std::string& glob) { return GlobMatch(glob, relative, true); });
}

bool IsPhpScript(const TServerConfig& config, const std::string& name) {
  const std::string ext = ExtensionOf(name);
  // A name without an extension is refused first, so an empty entry in the configured list cannot
  // turn it into a script.
  return !ext.empty() &&
         std::find(config.PhpExtensions.begin(), config.PhpExtensions.end(), ext) != config.PhpExtensions.end();
}

bool InStaticOnlyDir(const TMount& mount, const std::string& script_path) {
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    const size_t slash = script_path.find('/', at);
    pieces.push_back(script_path.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // The last piece is the file's own name, and only folders count. The loop pushes at least one
  // piece, so this is valid for an empty path too.
  pieces.pop_back();
  for (const std::string& piece : pieces) {
    for (const std::string& dir : mount.StaticOnlyDirs) {
      // With "uploads" listed, "/app/Uploads/x/run.php" matches: depth and ASCII case make no
      // difference.
      if (AsciiLowerCase(piece) == AsciiLowerCase(dir)) return true;
    }
  }
  return false;
}

bool IsInsideRoot(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return path[0] == '/';
  if (path == root) return true;
  // The slash after the root is required, or "/srv/www2/x" would pass as inside "/srv/www". This
  // expects a root without a trailing slash, "/" itself being handled above.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string EncodePathForLocation(const std::string& path) { return PercentEncode(path, false, "/!$&'()*+,;=:@"); }
