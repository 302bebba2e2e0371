/*
 * Runs a PHP script for one HTTP request. DispatchPhp first reads the request body whole into a
 * TBodySpool, under a size reservation, then builds the CGI parameters and hands both to the
 * FastCGI client. That client calls back into TWebSink, which feeds it the spooled body and passes
 * the script's head and output to the response. The final result code then goes to AnswerResult,
 * where the choice between an error page and a cut connection depends on whether a head was
 * already sent.
 */
#include "srv_php.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "srv_router.hpp"
#include "srv_session.hpp"
#include "srv_spool_quota.hpp"
#include "srv_util.hpp"
#include "srv_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr int kSpoolPiece = 32768;
constexpr const char* kTooLarge = "request body too large";
constexpr const char* kBodyTimeout = "timed out reading the request body";
constexpr const char* kBodyMalformed = "malformed request body";

// Expects a lower-cased name. These headers describe a single connection, and the server settles
// framing and keep-alive with its client itself, so the script's own values must not get through.
bool IsHopByHop(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-authenticate";
}

bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

std::string LocalClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// "accept-language" becomes "HTTP_ACCEPT_LANGUAGE". Since "-" and "_" end up the same, two
// different headers can map to one name, which BuildCgiParams has to prevent.
std::string CgiHeaderName(const std::string& lowered) {
  std::string name = "HTTP_";
  for (char c : lowered) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  return name;
}

// A body that could not be kept for the backend (no temporary file, disk full).
constexpr int64_t kSpoolFailed = -100;

// A body whose bytes would pass the spool's bounds.
constexpr int64_t kSpoolFull = -101;

// The step by which a body of unannounced length is reserved as it grows.
constexpr int64_t kChunkedStep = int64_t{1} << 20;
// What a client told that the spool is full waits before it tries again.
constexpr const char* kRetryAfter = "Retry-After: 5";

// The body is left unread or half read here, so the connection cannot be kept: its remaining bytes
// would be taken for the next request.
void SendSpoolFull(TResponse& response, const TRequest& request) {
  response.KeepAlive = false;
  response.ExtraHeaders.push_back(kRetryAfter);
  SendErrorPage(response, &request, 503, "too many request bodies are held: try again shortly", "");
}

// Turns the body reader's codes and the two spool codes into a status: -1 gives 413, -3 gives 408,
// and a negative value not listed gives 400. It leaves KeepAlive alone on most paths, so callers
// clear it first.
void SendBodyError(TResponse& response, const TRequest& request, int64_t code) {
  if (code == kSpoolFull) {
    SendSpoolFull(response, request);
  } else if (code == kSpoolFailed) {
    SendErrorPage(response, &request, 500, "cannot keep the request body for the PHP backend", "");
  } else if (code == -1) {
    SendErrorPage(response, &request, 413, kTooLarge, "");
  } else if (code == -3) {
    SendErrorPage(response, &request, 408, kBodyTimeout, "");
  } else {
    SendErrorPage(response, &request, 400, kBodyMalformed, "");
  }
}

// Closing without finishing the response lets the client notice that the answer is incomplete
// instead of taking it for a whole one.
void Cut(TResponse& response, TConn& conn) {
  response.KeepAlive = false;
  conn.Close();
}

// The whole body into the spool: 0, the reader's negative result,
// kSpoolFailed, or kSpoolFull when a body of unannounced length outgrows
// what the hold can cover.
int64_t SpoolBody(TBodyReader& body, TBodySpool& spool, TSpoolHold& hold) {
  char buf[kSpoolPiece];
  for (;;) {
    const int64_t n = body.Read(buf, sizeof buf);
    // At the end of the body the spool is rewound, so the backend's first ReadBody starts at byte
    // 0.
    if (n <= 0) return n < 0 ? n : (spool.Rewind() ? 0 : kSpoolFailed);
    // Cover is given the new total, not the increase, and before the bytes are stored. A chunked
    // body asks for 1 MiB more than it has: a first piece of 32768 bytes asks for 1081344.
    if (!hold.Cover(spool.Size() + n + (body.Request.Chunked ? kChunkedStep : 0))) return kSpoolFull;
    if (!spool.Append(std::string_view(buf, static_cast<size_t>(n)))) return kSpoolFailed;
  }
}

// An unnamed file only this process can reach; a named one removed at once
// where the file system cannot make unnamed files.
UniqueFd PrivateTempFile(const std::string& dir) {
  if (dir.empty()) return {};
  // O_EXCL together with O_TMPFILE means the file can never be linked to a name later.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.Valid()) return fd;
  std::string name = dir + "/vlmserver-body-XXXXXX";
  // mkostemp writes the chosen name over the X's in place, which is why unlink can use the same
  // string. The file has a name for a moment, so the folder must be closed to other users.
  fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Valid()) ::unlink(name.c_str());
  return fd;
}

// The peer is the server's own user or holds a signed-in session: only the
// total bound applies to it.
bool PrivilegedPeer(const TRequest& request, const TConn& conn, const TServerConfig& config) {
  // The cheap uid comparison goes first; the session check is needed only for other peers.
  if (conn.PeerUid && *conn.PeerUid == ::geteuid()) return true;
  return !config.SessionDir.empty() &&
         CheckPhpSession(config.SessionDir, request.Header("cookie"), config.SessionDays, conn.PeerUid);
}

// A backend that ends the connection without a word once a script has run
// for its time limit has ended the script for it (php-fpm kills the worker).
bool EndedForItsTime(TFcgiResult result, int64_t ran_ms, const TServerConfig& config) {
  // With a limit of 30 s, a close after 30000 ms counts as the time limit and one after 29999 ms
  // does not. A limit of 0 turns this off.
  return result == frBackendClosed && config.PhpTimeLimitS > 0 && ran_ms >= int64_t{config.PhpTimeLimitS} * 1000;
}

void AnswerResult(TFcgiResult result, TWebSink& sink, TResponse& response, const TRequest& request, TConn& conn,
                  const std::string& script_name) {
  if (result == frProtocolError && !sink.ProtocolError.empty()) {
    std::fprintf(stderr, "%s vlmserver: %s: %s\n", LocalClock().c_str(), script_name.c_str(),
                 sink.ProtocolError.c_str());
    std::fflush(stderr);
  }
  // Once a head is out the status can no longer change, so a failure can only be shown by cutting
  // the connection. What the script printed before it is flushed first.
  if (sink.HeadersSent) {
    if (result == frOk) {
      response.Finish();
    } else {
      response.FlushHeld();
      Cut(response, conn);
    }
    return;
  }
  switch (result) {
    // The exchange ended well but brought no head, so there is nothing to pass on.
    case frOk:
      SendErrorPage(response, &request, 502, "the PHP backend returned an empty response", script_name);
      break;
    case frConnectFailed:
      SendErrorPage(response, &request, 502, "the PHP backend is not reachable", script_name);
      break;
    case frTimeout:
      SendErrorPage(response, &request, 504, "the PHP backend did not answer in time", script_name);
      break;
    case frBackendClosed:
    case frProtocolError:
      SendErrorPage(response, &request, 502, "the PHP backend closed the connection", script_name);
      break;
    case frClientGone:
      Cut(response, conn);
      break;
    case frBodyError:
      response.KeepAlive = false;
      SendBodyError(response, request, sink.BodyError);
      break;
  }
}

}  // namespace

bool TBodySpool::Append(std::string_view data) {
  // Exactly 1048576 bytes still stay in memory; one more moves everything to a file. The bytes
  // held so far are written first to keep the order, and from then on the valid file_ sends later
  // pieces straight to disk.
  if (!file_.Valid() && memory_.size() + data.size() > kMemoryBytes) {
    file_ = PrivateTempFile(dir_);
    if (!file_.Valid() || WriteAll(file_.Get(), memory_, 0).status != EWrite::Ok) return false;
    // Swapping with an empty string gives the memory back, whereas clear() would usually keep the
    // capacity.
    std::string().swap(memory_);
  }
  if (!file_.Valid()) {
    memory_.append(data);
  } else if (WriteAll(file_.Get(), data, 0).status != EWrite::Ok) {
    return false;
  }
  size_ += static_cast<int64_t>(data.size());
  return true;
}

// Writing leaves the file offset at the end, so without this a read of a spooled file would return
// 0 at once.
bool TBodySpool::Rewind() {
  read_pos_ = 0;
  return !file_.Valid() || ::lseek(file_.Get(), 0, SEEK_SET) == 0;
}

int TBodySpool::Read(char* buffer, int max) {
  if (file_.Valid()) {
    for (;;) {
      const ssize_t n = ::read(file_.Get(), buffer, static_cast<size_t>(max));
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return -1;
    }
  }
  const size_t n = std::min(static_cast<size_t>(max), memory_.size() - read_pos_);
  memory_.copy(buffer, n, read_pos_);
  read_pos_ += n;
  return static_cast<int>(n);
}

bool TWebSink::WriteHeaders(int status, const std::vector<std::string>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const std::string& line : headers) {
    // A line without a colon is taken whole as the name.
    const std::string name = AsciiLowerCase(std::string_view(line).substr(0, line.find(':')));
    if (!IsHopByHop(name)) lines.push_back(line);
  }
  // The length is copied before BodyLength is reset, so a HEAD answer still announces it: a
  // script's 500 goes into the head while the check is switched off. For 204 and 304 it becomes 0.
  int64_t length = BodyLength;
  if (HasNoBody(status)) length = 0;
  // Without a body to frame, whatever the script still prints is dropped,
  // so its announced length has nothing to be checked against.
  if (HasNoBody(status) || Response.IsHead) BodyLength = -1;
  return Response.HoldHead(status, lines, length);
}

bool TWebSink::FlushPending() { return Response.FlushHeld(); }

// Held until the pump would wait or the answer ends, so that a short answer
// leaves in one write.
bool TWebSink::WriteBody(std::string_view data) { return Response.WriteHeld(data); }

std::string PhpStderrLine(const std::string& text) { return LocalClock() + " php: " + TrimControls(text); }

void TWebSink::WriteStderr(const std::string& text) {
  const std::string line = PhpStderrLine(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int TWebSink::ReadBody(char* buffer, int max) {
  const int n = Spool != nullptr ? Spool->Read(buffer, max) : 0;
  // The spool's -1 must not pass through as it is, because SendBodyError reads -1 as a body that
  // is too large and would answer 413 for a disk error.
  return n < 0 ? static_cast<int>(kSpoolFailed) : n;
}

std::vector<std::string> BuildCgiParams(const TCgiRequest& cgi) {
  // The names bind by position, so their order must match the fields of TCgiRequest; the same
  // holds for the binding in DispatchPhp.
  const auto& [request, conn, mount, script_file, script_name, path_info, body_length, config] = cgi;
  std::vector<std::string> params;
  auto add = [&params](const std::string& name, const std::string& value) { params.push_back(name + "=" + value); };
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SERVER_SOFTWARE", std::string("vlmserver/") + kServerProtocolVersion);
  add("SERVER_PROTOCOL", request.Version);
  add("SERVER_NAME", HostWithoutPort(request.Host));
  add("SERVER_ADDR", config.ListenHost);
  add("SERVER_PORT", std::to_string(config.ListenPort));
  // Left out on plain connections, since PHP scripts commonly test whether HTTPS is set at all.
  if (conn.Ssl) add("HTTPS", "on");
  add("REMOTE_ADDR", conn.PeerIp);
  add("REMOTE_PORT", std::to_string(conn.PeerPort));
  if (conn.PeerUid) add("REMOTE_UID", std::to_string(*conn.PeerUid));
  add("REQUEST_METHOD", request.Method);
  add("REQUEST_URI", request.Target);
  add("QUERY_STRING", request.Query);
  add("SCRIPT_NAME", script_name);
  add("SCRIPT_FILENAME", script_file);
  add("DOCUMENT_ROOT", mount.RootReal);
  add("DOCUMENT_URI", script_name + path_info);
  if (!path_info.empty()) {
    add("PATH_INFO", path_info);
    add("PATH_TRANSLATED", mount.RootReal + path_info);
  }
  // A php-cgi built to require a web server redirect refuses to run a script without this
  // variable.
  add("REDIRECT_STATUS", "200");
  const std::string content_type = request.Header("content-type");
  if (!content_type.empty()) add("CONTENT_TYPE", content_type);
  // An empty body is announced as 0; only -1 leaves the variable out.
  if (body_length >= 0) add("CONTENT_LENGTH", std::to_string(body_length));
  for (const auto& [name, value] : request.Headers) {
    // Type and length were already added under their CGI names. A "proxy" header would become
    // HTTP_PROXY, which many HTTP client libraries read as their outgoing proxy setting.
    if (name == "content-type" || name == "content-length" || name == "proxy") continue;
    // "X_Key" would otherwise pass for "X-Key" once both are HTTP_X_KEY.
    if (name.find('_') != std::string::npos) continue;
    add(CgiHeaderName(name), value);
  }
  return params;
}

void DispatchPhp(const TPhpDispatchRequest& dispatch) {
  const auto& [response, request, conn, mount, script_file, script_name, path_info, body, config, read_body] = dispatch;
  TFcgiAddr addr;
  if (!ParseFcgiAddr(config.PhpFastcgi, addr)) {
    SendErrorPage(response, &request, 502, "PHP backend address is not configured correctly", script_name);
    return;
  }
  TWebSink sink(response);
  int64_t body_length = request.ContentLength;
  TBodySpool spool(config.SpoolDir);
  // The privilege check may read session files, so it runs only when a body must still be read
  // from the connection.
  TSpoolHold hold(conn.PeerUid, request.HasBody() && read_body.empty() && PrivilegedPeer(request, conn, config));
  if (!read_body.empty()) {
    spool.Append(read_body);
  } else if (request.HasBody()) {
    // An announced length is reserved whole before the first byte is read; a chunked body starts
    // with 1 MiB and SpoolBody extends it.
    if (!hold.Cover(request.Chunked ? kChunkedStep : request.ContentLength)) {
      SendSpoolFull(response, request);
      return;
    }
    const int64_t last = SpoolBody(body, spool, hold);
    if (last < 0) {
      response.KeepAlive = false;
      SendBodyError(response, request, last);
      return;
    }
  }
  if (!read_body.empty() || request.HasBody()) {
    sink.Spool = &spool;
    // The spooled size replaces the announced one, so a chunked body of 70000 bytes reaches the
    // script with CONTENT_LENGTH=70000.
    body_length = spool.Size();
  }
  const std::vector<std::string> params = BuildCgiParams({.request = request,
                                                          .conn = conn,
                                                          .mount = mount,
                                                          .script_file = script_file,
                                                          .script_name = script_name,
                                                          .path_info = path_info,
                                                          .body_length = body_length,
                                                          .config = config});
  // The clock starts after the body is spooled, so a slow upload does not count towards the
  // script's time limit.
  const int64_t started = MonotonicMs();
  const TFcgiResult result =
      RunFcgiRequest(addr, params, sink, config.PhpConnectTimeoutS * 1000, config.PhpIdleTimeoutS * 1000);
  // Checked before AnswerResult, which would report the same close as a plain 502.
  if (!sink.HeadersSent && EndedForItsTime(result, MonotonicMs() - started, config)) {
    SendErrorPage(response, &request, 504,
                  "the PHP script ran longer than the backend allows (" + std::to_string(config.PhpTimeLimitS) +
                      " s) and was ended",
                  script_name);
    return;
  }
  AnswerResult(result, sink, response, request, conn, script_name);
}

std::string PrepareSpoolDir(const std::string& configured, std::string& error) {
  std::string dir = configured;
  // A relative path is taken from the working folder: "spool" under "/srv/app" gives
  // "/srv/app/spool", and an empty setting gives "/srv/app" itself.
  if (dir.empty() || dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      error = "no working folder";
      return "";
    }
    dir = std::string(cwd) + (dir.empty() ? "" : "/" + dir);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  // Errors in making the parents are not looked at here, because the mkdir below then fails and
  // reports the reason. Only the last folder gets mode 0700.
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return "";
  }
  struct stat st {};
  // An existing folder passes mkdir through EEXIST, so its type, owner and mode are checked from
  // here on. lstat does not follow a symbolic link, so a link to a folder is refused too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a folder";
    return "";
  }
  // Unnamed files are safe anywhere, but the named fallback is not in a
  // folder that others may change.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    error = "not a folder of this user only";
    return "";
  }
  return dir;
}
