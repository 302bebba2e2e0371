/*
 * Decides from the kernel's socket tables whether the app's port may be used, and signs the first
 * address. A URL is parsed into an origin, then into the addresses a connection may reach, and
 * JudgeAppPort matches the port's sockets against those. A foreign verdict leads to RefuseAppPage,
 * which stores the reason in g_refused; from then on the page and bridge checks answer from it
 * without looking at the port again. AppUrlToLoad runs the check before signing, so no token is
 * made for a refused app.
 */
#include "shell_app_owner.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_state.hpp"

#include "common/fd_io.hpp"
#include "common/random_hex.hpp"
#include "common/tcp_owner.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

// Added to the clock in SignedInAppUrl: at clock 1000 the token's expiry field is 1060.
constexpr int kSigninLinkSeconds = 60;

// The reason of the first refusal; every later page of the app's origin is
// refused with it.
std::optional<std::string> g_refused;

// A private regular file of this user, read without following a link and
// without blocking; "" otherwise.
std::string ReadPrivateFile(const std::string& path, size_t limit) {
  // The tests below use fstat on the opened descriptor, so they judge the very file that is read,
  // even if the path is replaced meanwhile.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Any group or other permission bit refuses the file: 0600 & 077 is 0, but 0640 & 077 is 040.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return "";
  const TReadAllResult read = ReadAllFd(fd.Get(), limit, static_cast<size_t>(st.st_size));
  // A file over the limit gives "", not its first part, so a cut-off secret is never used.
  return read.ok && !read.over_limit ? read.data : "";
}

// The host without the brackets of an IPv6 literal.
std::string BareHost(const std::string& host) {
  // "[::1]" has size 5, and substr(1, 3) gives "::1". A bare "[]" is left alone.
  return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// Every address a connection to the host may reach: the host itself, and
// for "localhost" both loopback addresses.
std::vector<TTcpEnd> AppEnds(const std::string& host, int port) {
  std::vector<TTcpEnd> ends;
  for (const std::string& ip :
       host == "localhost" ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector<std::string>{host}) {
    TTcpEnd end;
    // A host that is not an address adds nothing; the empty list then makes AppPortOf return
    // nullopt.
    if (TcpEndOf(ip, port, end)) ends.push_back(end);
  }
  return ends;
}

// A listener takes connections to `end` at its own address or at a wildcard
// that covers it (0.0.0.0 only IPv4, :: both).
bool ListensFor(const TTcpSocket& row, const TTcpEnd& end) {
  if (!row.Listening() || row.local.port != end.port) return false;
  if (row.local == end) return true;
  return row.local.IsAny() && (end.IsV4() || !row.local.IsV4());
}

// The socket is the app's end of a connection: accepted from a listener of
// the app's address, or bound there and connected out.
bool ServesAt(const TTcpSocket& row, const TTcpEnd& end) {
  // A connected socket has a concrete local address, so it is compared exactly, without the
  // wildcard rule.
  return row.Listening() ? ListensFor(row, end) : row.local == end;
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (host == "localhost" || host == "::1") return true;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string StateFolder() {
  const char* home = std::getenv("VELMORA_HOME");
  // A relative or empty VELMORA_HOME is passed over, so the result doesn't depend on the working
  // folder.
  if (home != nullptr && home[0] == '/') return home;
  const char* user_home = std::getenv("HOME");
  return std::string(user_home != nullptr ? user_home : "") + "/.local/state/velmora";
}

bool IsLowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text must have passed IsLowerHex, because std::stoi throws on a pair that is not hex. "0aff"
// gives the bytes 10 and 255, and a secret of 64 digits gives 32 bytes.
std::string HexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  return bytes;
}

// HMAC-SHA-256 of the message, lower-case hex, from GLib; "" when GLib lacks it.
std::string HmacSha256(const std::string& key, const std::string& message) {
  using THmac = gchar* (*)(GChecksumType, const guchar*, gsize, const guchar*, gsize);
  // Looked up once per run; a failed lookup is remembered too, and SignedInAppUrl then leaves its
  // URL unsigned.
  static const auto hmac = reinterpret_cast<THmac>(OptionalSymbol("libglib-2.0.so.0", "g_compute_hmac_for_data"));
  if (hmac == nullptr) return "";
  gchar* hex = hmac(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
                    reinterpret_cast<const guchar*>(message.data()), message.size());
  const std::string out = hex != nullptr ? hex : "";
  // GLib allocated the text, so it is copied first and then released with g_free, which accepts
  // null.
  Api().g_free(hex);
  return out;
}

// The main view's page loses window.webkit.messageHandlers; the views of
// extra windows are dropped by AppRefused.
void TakeDownBridge() {
  using TUnregister = void (*)(WebKitUserContentManager*, const gchar*);
  static const auto unregister = reinterpret_cast<TUnregister>(
      OptionalSymbol("libwebkit2gtk-4.1.so.0", "webkit_user_content_manager_unregister_script_message_handler"));
  TShellState& s = Shell();
  // Without the WebKit symbol the handler stays registered, but AppPortForBridge still answers
  // kForeign once g_refused is set.
  if (unregister != nullptr && s.Content != nullptr) unregister(s.Content, "velmora");
}

// `why` is escaped because it holds host text taken from the app's URL.
std::string OwnerRefusalHtml(const std::string& why) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>AI Velmora: app refused</title><style>"
         "body{background:#0f141c;color:#cbd5e0;font:14px system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center;height:100vh;margin:0}"
         "div{max-width:560px;padding:28px;border:1px solid #2d3748;border-radius:8px;background:#121824}"
         "h1{font-size:16px;margin:0 0 10px;color:#ffa500}</style></head><body><div>"
         "<h1>AI Velmora did not load the app</h1><p>" +
         HtmlEscape(why) +
         "</p><p>Another user's server may be posing as the app. Stop it, start Velmora again "
         "(<code>scripts/velmora.sh up</code>), then reopen this window.</p></div></body></html>";
}

std::string ForeignOwnerText(const TAppPort& port, uid_t uid) {
  return "the app's port " + port.shown + " is held by another user (uid " + std::to_string(uid) + ")";
}

}  // namespace

// A foreign socket ends the search at once, so it outweighs the user's own sockets in whatever
// order the rows come. For user 1000, a listener of 1000 and a connection of 1001 give kForeign
// with uid 1001. The user's own connection without a listener leaves kUnheld.
TAppPortCheck JudgeAppPort(const std::vector<TTcpSocket>& rows, const std::vector<TTcpEnd>& app, uid_t user) {
  TAppPortCheck check{EAppPort::kUnheld, 0};
  for (const TTcpSocket& row : rows) {
    for (const TTcpEnd& end : app) {
      if (!row.HasOwner() || !ServesAt(row, end)) continue;
      if (row.uid != user && row.uid != 0) return TAppPortCheck{EAppPort::kForeign, row.uid};
      if (row.Listening()) check.state = EAppPort::kTrusted;
    }
  }
  return check;
}

std::optional<TAppPort> AppPortOf(const std::string& app_url) {
  const std::optional<TOrigin> origin = ParseOrigin(app_url);
  if (!origin) return std::nullopt;
  const std::string host = BareHost(origin->Host);
  const std::vector<TTcpEnd> ends = AppEnds(host, origin->Port);
  if (ends.empty()) return std::nullopt;
  // The shown text keeps the brackets of an IPv6 host, while the ends and the loopback test use
  // the bare address.
  return TAppPort{origin->Host + ":" + std::to_string(origin->Port), origin->Port, ends, IsLoopbackHost(host)};
}

TAppPortCheck CheckAppPort(const TAppPort& port) {
  TAppPortCheck check = JudgeAppPort(TcpSocketsOnPort(port.port), port.ends, ::geteuid());
  // Only kUnheld is raised for an address that is not loopback; a foreign socket found here still
  // counts.
  if (check.state == EAppPort::kUnheld && !port.loopback) check.state = EAppPort::kTrusted;
  return check;
}

std::optional<std::string> ForeignAppOwner(const std::string& app_url) {
  const std::optional<TAppPort> port = AppPortOf(app_url);
  if (!port) return std::nullopt;
  const TAppPortCheck check = CheckAppPort(*port);
  // kUnheld is no refusal: the page may be tried while nothing listens yet.
  if (check.state != EAppPort::kForeign) return std::nullopt;
  return ForeignOwnerText(*port, check.uid);
}

std::string SignedInAppUrl(const std::string& app_url) {
  const std::optional<TOrigin> origin = ParseOrigin(app_url);
  // The token goes to loopback hosts only. After a "#" it would become part of the fragment, which
  // browsers don't send to the server.
  if (!origin || !IsLoopbackHost(BareHost(origin->Host)) || app_url.find('#') != std::string::npos) return app_url;
  const std::string secret = TrimControls(ReadPrivateFile(StateFolder() + "/web/app_secret", 200));
  std::string nonce;
  if (!IsLowerHex(secret, 64) || !RandomHex(16, nonce)) return app_url;
  const std::string expiry = std::to_string(std::time(nullptr) + kSigninLinkSeconds);
  // The HMAC covers a fixed label, the expiry and the nonce on separate lines, so changing either
  // field in the URL breaks the signature. The key is the decoded bytes, not the hex text.
  const std::string mac = HmacSha256(HexBytes(secret), "velmora-signin\n" + expiry + "\n" + nonce);
  if (mac.empty()) return app_url;
  const char joint = app_url.find('?') == std::string::npos ? '?' : '&';
  return app_url + joint + "token=" + expiry + "." + nonce + "." + mac;
}

std::optional<std::string> AppPageRefusal(const std::string& url) {
  const std::optional<TOrigin> app = ParseOrigin(Shell().Opt.Url);
  const std::optional<TOrigin> page = ParseOrigin(url);
  // Pages of other origins, and URLs without a readable origin, are not judged here.
  if (!app || !page || !(*app == *page)) return std::nullopt;
  return g_refused ? g_refused : ForeignAppOwner(Shell().Opt.Url);
}

void RefuseAppPage(WebKitWebView* view, const std::string& why) {
  ShellLog("app owner: " + LogSafe(why) + "; the app is not loaded and the bridge is closed");
  // This test must come before the assignment below, or the bridge would never be taken down.
  // Later refusals skip it.
  if (!g_refused) TakeDownBridge();
  // AppPortForBridge passes the stored string itself as `why`; assigning a string to itself is
  // harmless, and `why` stays valid for the load below.
  g_refused = why;
  Api().webkit_web_view_load_html(view, OwnerRefusalHtml(why).c_str(), "about:blank");
}

bool AppRefused() { return g_refused.has_value(); }

bool ShowRefusalAgain(WebKitWebView* view) {
  if (!g_refused) return false;
  ShellLog("app owner: the refusal page is shown again");
  Api().webkit_web_view_load_html(view, OwnerRefusalHtml(*g_refused).c_str(), "about:blank");
  return true;
}

// Looks at the port afresh on each call until a refusal. kUnheld goes back to the caller with no
// page shown, so the caller must tell it apart from kTrusted.
EAppPort AppPortForBridge(WebKitWebView* view) {
  if (g_refused) {
    RefuseAppPage(view, *g_refused);
    return EAppPort::kForeign;
  }
  const std::optional<TAppPort> port = AppPortOf(Shell().Opt.Url);
  if (!port) return EAppPort::kTrusted;
  const TAppPortCheck check = CheckAppPort(*port);
  if (check.state == EAppPort::kForeign) RefuseAppPage(view, ForeignOwnerText(*port, check.uid));
  return check.state;
}

std::optional<std::string> AppUrlToLoad(const std::string& app_url) {
  const std::optional<std::string> why = AppPageRefusal(app_url);
  if (!why) return SignedInAppUrl(app_url);
  RefuseAppPage(Shell().View, *why);
  return std::nullopt;
}
