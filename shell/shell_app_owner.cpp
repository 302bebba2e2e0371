#include "shell_app_owner.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_state.hpp"

#include "common/fd_io.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

constexpr size_t kMaxTableBytes = 16 << 20;
constexpr int kSigninLinkSeconds = 60;

// The reason of the first refusal; every later page of the app's origin is
// refused with it.
std::optional<std::string> g_refused;

std::string Words(const void* bytes, size_t count) {
  std::string hex;
  for (size_t at = 0; at < count; at += 4) {
    uint32_t word = 0;
    std::memcpy(&word, static_cast<const char*>(bytes) + at, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    hex += text;
  }
  return hex;
}

// A private regular file of this user, read without following a link and
// without blocking; "" otherwise.
std::string ReadPrivateFile(const std::string& path, size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return "";
  const TReadAllResult read = ReadAllFd(fd.Get(), limit, static_cast<size_t>(st.st_size));
  return read.ok && !read.over_limit ? read.data : "";
}

std::string ReadTable(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return "";
  return ReadAllFd(fd.Get(), kMaxTableBytes).data;
}

// The host without the brackets of an IPv6 literal.
std::string BareHost(const std::string& host) {
  return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// The /proc forms of every local address a connection to the host may reach:
// the host itself, and the wildcards that also take it.
std::vector<std::string> LocalAddresses(const std::string& host) {
  if (host == "localhost") {
    std::vector<std::string> all = LocalAddresses("127.0.0.1");
    for (const std::string& v6 : LocalAddresses("::1")) all.push_back(v6);
    return all;
  }
  const std::string own = ProcNetAddress(host);
  if (own.empty()) return {};
  if (own.size() == 8) return {own, ProcNetAddress("0.0.0.0"), ProcNetAddress("::ffff:" + host), ProcNetAddress("::")};
  return {own, ProcNetAddress("::")};
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (host == "localhost" || host == "::1") return true;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string StateFolder() {
  const char* home = std::getenv("VELMORA_HOME");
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

std::string HexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  return bytes;
}

// HMAC-SHA-256 of the message, lower-case hex, from GLib; "" when GLib lacks it.
std::string HmacSha256(const std::string& key, const std::string& message) {
  using THmac = gchar* (*)(GChecksumType, const guchar*, gsize, const guchar*, gsize);
  static const auto hmac = reinterpret_cast<THmac>(OptionalSymbol("libglib-2.0.so.0", "g_compute_hmac_for_data"));
  if (hmac == nullptr) return "";
  gchar* hex = hmac(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
                    reinterpret_cast<const guchar*>(message.data()), message.size());
  const std::string out = hex != nullptr ? hex : "";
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
  if (unregister != nullptr && s.Content != nullptr) unregister(s.Content, "velmora");
}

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

}  // namespace

std::string ProcNetAddress(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return Words(&v4, sizeof v4);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return Words(&v6, sizeof v6);
  return "";
}

std::vector<uid_t> ListeningUids(std::string_view table, const std::vector<std::string>& addresses, int port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port) & 0xFFFFu);
  std::vector<uid_t> uids;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || local.substr(colon) != port_hex) continue;
    bool ours = false;
    for (const std::string& address : addresses) ours = ours || local.compare(0, colon, address) == 0;
    const std::optional<uint64_t> id = ParseDigits(uid, UINT32_MAX);
    if (ours && id) uids.push_back(static_cast<uid_t>(*id));
  }
  return uids;
}

std::optional<std::string> ForeignAppOwner(const std::string& app_url) {
  const std::optional<TOrigin> origin = ParseOrigin(app_url);
  if (!origin) return std::nullopt;
  const std::string host = BareHost(origin->Host);
  const std::vector<std::string> addresses = LocalAddresses(host);
  if (addresses.empty()) return std::nullopt;
  const std::string tables = ReadTable("/proc/net/tcp") + ReadTable("/proc/net/tcp6");
  for (const uid_t uid : ListeningUids(tables, addresses, origin->Port)) {
    if (uid != 0 && uid != ::geteuid()) {
      return "the app's port " + origin->Host + ":" + std::to_string(origin->Port) + " is held by another user (uid " +
             std::to_string(uid) + ")";
    }
  }
  return std::nullopt;
}

std::string SignedInAppUrl(const std::string& app_url) {
  const std::optional<TOrigin> origin = ParseOrigin(app_url);
  if (!origin || !IsLoopbackHost(BareHost(origin->Host)) || app_url.find('#') != std::string::npos) return app_url;
  const std::string secret = TrimControls(ReadPrivateFile(StateFolder() + "/web/app_secret", 200));
  std::string nonce;
  if (!IsLowerHex(secret, 64) || !RandomHex(16, nonce)) return app_url;
  const std::string expiry = std::to_string(std::time(nullptr) + kSigninLinkSeconds);
  const std::string mac = HmacSha256(HexBytes(secret), "velmora-signin\n" + expiry + "\n" + nonce);
  if (mac.empty()) return app_url;
  const char joint = app_url.find('?') == std::string::npos ? '?' : '&';
  return app_url + joint + "token=" + expiry + "." + nonce + "." + mac;
}

std::optional<std::string> AppPageRefusal(const std::string& url) {
  const std::optional<TOrigin> app = ParseOrigin(Shell().Opt.Url);
  const std::optional<TOrigin> page = ParseOrigin(url);
  if (!app || !page || !(*app == *page)) return std::nullopt;
  return g_refused ? g_refused : ForeignAppOwner(Shell().Opt.Url);
}

void RefuseAppPage(WebKitWebView* view, const std::string& why) {
  ShellLog("app owner: " + LogSafe(why) + "; the app is not loaded and the bridge is closed");
  if (!g_refused) TakeDownBridge();
  g_refused = why;
  Api().webkit_web_view_load_html(view, OwnerRefusalHtml(why).c_str(), "about:blank");
}

bool AppRefused() { return g_refused.has_value(); }

std::optional<std::string> AppUrlToLoad(const std::string& app_url) {
  const std::optional<std::string> why = AppPageRefusal(app_url);
  if (!why) return SignedInAppUrl(app_url);
  RefuseAppPage(Shell().View, *why);
  return std::nullopt;
}
