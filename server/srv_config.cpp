/*
 * Turns one JSON file into a TServerConfig and later finds the mount for a request path.
 * LoadServerConfig starts from the defaults in the struct and passes the document through the Read
 * functions, which overwrite what the file sets and add their complaints to one shared TErrors. A
 * problem with the file itself ends the load at once, while problems with settings are gathered,
 * and the configuration is handed out only when none were found. ConfigDir has to be set before
 * any path is expanded. Numbers stay in 64 bits until their range is checked or they are clamped.
 */
#include "srv_config.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "srv_util.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// One day. In milliseconds that is 86400000, which still fits the int32_t timeout fields.
constexpr int64_t kMaxTimeoutS = 86400;
constexpr int64_t kInt32Max = INT32_MAX;
// Each rotation renames every kept file under the log lock.
constexpr int64_t kMaxLogKeep = 1000;

// Collects the error lines of one load, in the order the checks run.
struct TErrors {
  // Empty means that no check has failed; LoadServerConfig decides by this alone.
  std::string text;
  void Add(const std::string& line) { text += line + "\n"; }
};

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would match forever.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A section of the wrong type counts as absent, so its settings keep their defaults and no error
// is added.
const Json* ObjectMember(const Json& obj, const char* key) {
  const Json* member = JsonMember(obj, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

// A number member, fractions cut toward zero and saturated to 64 bits; any
// other type counts as absent.
int64_t IntMember(const Json& obj, const char* key, int64_t def) {
  const Json* member = JsonMember(obj, key);
  if (member == nullptr || !member->is_number()) return def;
  // is_number_integer is true for unsigned values as well, so they are excluded here and get their
  // own overflow check below.
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
  if (member->is_number_unsigned()) {
    const auto value = member->get<uint64_t>();
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
  }
  // 2.9 becomes 2 and -2.9 becomes -2.
  const double value = std::trunc(member->get<double>());
  // Comparisons with NaN are false, so without this test it would slip past both bounds to the
  // cast.
  if (std::isnan(value)) return def;
  // Casting a double outside the int64_t range is undefined. 9.2e18 lies just below the limit of
  // about 9.223e18, so everything that reaches the cast fits.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// Saturates without an error: 5000000000 becomes 2147483647.
int32_t Clamp32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// Only JSON true and false count; 1 or "true" gives the default.
bool BoolMember(const Json& obj, const char* key, bool def) {
  const Json* member = JsonMember(obj, key);
  return member != nullptr && member->is_boolean() ? member->get<bool>() : def;
}

// Scalars as text; null, arrays and objects have no text.
bool ScalarText(const Json& value, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
    return true;
  }
  if (value.is_number() || value.is_boolean()) {
    // The JSON spelling is used, so 8081 becomes "8081" and true becomes "true".
    out = value.dump();
    return true;
  }
  return false;
}

// A member that is not an array gives an empty list without an error. Elements are numbered from
// 1, bad ones included: a deny list of ".git" and null keeps ".git" and adds "deny #2: must be a
// string".
std::vector<std::string> ListMember(const Json& obj, const char* key, const std::string& where, TErrors& errors) {
  std::vector<std::string> list;
  const Json* member = JsonMember(obj, key);
  if (member == nullptr || !member->is_array()) return list;
  int number = 0;
  for (const Json& element : *member) {
    ++number;
    std::string text;
    if (ScalarText(element, text)) {
      list.push_back(text);
    } else {
      errors.Add(where + " #" + std::to_string(number) + ": must be a string");
    }
  }
  return list;
}

// A value outside lo..hi adds "<name> must be lo-hi" and leaves the default.
int64_t InRange(int64_t value, int64_t lo, int64_t hi, int64_t def, const std::string& name, TErrors& errors) {
  if (value >= lo && value <= hi) return value;
  errors.Add(name + " must be " + std::to_string(lo) + "-" + std::to_string(hi));
  return def;
}

// With the working folder "/home/web", "conf/srv.json" gives "/home/web/conf". A file directly in
// the root gives "", so that "${CONFIG_DIR}/x" still expands to "/x". Dots and links in the path
// are kept as written.
std::string FolderOfAbsolute(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    absolute = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
  }
  return absolute.substr(0, absolute.rfind('/'));
}

// Names other than localhost are not looked up, and IPv6 addresses such as "::1" are refused.
bool ValidListenHost(const std::string& host) {
  in_addr addr{};
  return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// The port goes back to the caller in 64 bits, to be checked there before it is narrowed.
void ReadListen(const Json& doc, TServerConfig& cfg, int64_t& port, TErrors& errors) {
  const Json* listen = ObjectMember(doc, "listen");
  if (listen == nullptr) return;
  cfg.ListenHost = JsonStr(*listen, "host", cfg.ListenHost);
  port = IntMember(*listen, "port", port);
  // Once a tls object is present, both paths are required; without one, both stay empty.
  if (const Json* tls = ObjectMember(*listen, "tls")) {
    cfg.TlsCert = ExpandConfigPath(JsonStr(*tls, "cert"), cfg.ConfigDir);
    cfg.TlsKey = ExpandConfigPath(JsonStr(*tls, "key"), cfg.ConfigDir);
    if (cfg.TlsCert.empty() || cfg.TlsKey.empty()) errors.Add("listen.tls needs both cert and key");
  }
}

void ReadMounts(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* mounts = JsonMember(doc, "mounts");
  if (mounts != nullptr && mounts->is_array()) {
    int number = 0;
    for (const Json& element : *mounts) {
      // The number counts every element, so it matches the position in the file even after entries
      // that were skipped.
      const std::string label = "mount #" + std::to_string(++number);
      if (!element.is_object()) {
        errors.Add(label + ": must be an object");
        continue;
      }
      TMount m;
      m.Prefix = JsonStr(element, "prefix");
      m.Root = ExpandConfigPath(JsonStr(element, "root"), cfg.ConfigDir);
      m.Index = ListMember(element, "index", label + " index", errors);
      m.StaticOnlyDirs = ListMember(element, "static_only_dirs", label + " static_only_dirs", errors);
      m.Deny = ListMember(element, "deny", label + " deny", errors);
      const std::string quoted = "mount \"" + m.Prefix + "\"";
      if (m.Prefix.empty() || m.Prefix[0] != '/') errors.Add(label + ": prefix must start with /");
      // MountServes expects a slash right after the prefix. With "/app/" the byte after it in
      // "/app/x" would be "x", and the mount would not match.
      if (m.Prefix.size() > 1 && m.Prefix.back() == '/') errors.Add(quoted + ": prefix must not end with /");
      // The root is resolved once, at load. One that does not exist at that moment is an error,
      // not an empty mount.
      m.RootReal = ResolveRealPath(m.Root);
      if (m.Root.empty() || m.RootReal.empty() || !IsFolder(m.RootReal, ELinks::Follow)) {
        errors.Add(quoted + ": root does not exist: " + m.Root);
      }
      // A faulty mount is stored too. The load fails anyway through its error line, and the "no
      // mounts" line below is then not added on top.
      cfg.Mounts.push_back(std::move(m));
    }
  }
  if (cfg.Mounts.empty()) errors.Add("no mounts: nothing to serve");
}

void ReadPhp(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  // The defaults are loaded first, so the range checks below run the same way with or without a
  // php object.
  int64_t connect_s = cfg.PhpConnectTimeoutS;
  int64_t idle_s = cfg.PhpIdleTimeoutS;
  int64_t limit_s = cfg.PhpTimeLimitS;
  if (const Json* php = ObjectMember(doc, "php")) {
    cfg.PhpExtensions = ListMember(*php, "extensions", "php.extensions", errors);
    cfg.PhpFastcgi = JsonStr(*php, "fastcgi", cfg.PhpFastcgi);
    connect_s = IntMember(*php, "connect_timeout_s", connect_s);
    idle_s = IntMember(*php, "idle_timeout_s", idle_s);
    limit_s = IntMember(*php, "time_limit_s", limit_s);
  }
  // Extensions without a backend address could not be served, so this pair is refused at load.
  if (!cfg.PhpExtensions.empty() && cfg.PhpFastcgi.empty()) {
    errors.Add("php extensions are set but php.fastcgi is empty");
  }
  for (std::string& ext : cfg.PhpExtensions) ext = AsciiLowerCase(ext);
  cfg.PhpConnectTimeoutS = static_cast<int32_t>(
      InRange(connect_s, 1, kMaxTimeoutS, cfg.PhpConnectTimeoutS, "php.connect_timeout_s", errors));
  cfg.PhpIdleTimeoutS =
      static_cast<int32_t>(InRange(idle_s, 1, kMaxTimeoutS, cfg.PhpIdleTimeoutS, "php.idle_timeout_s", errors));
  // Unlike the two timeouts, 0 is allowed here and means that the limit was not told.
  cfg.PhpTimeLimitS =
      static_cast<int32_t>(InRange(limit_s, 0, kMaxTimeoutS, cfg.PhpTimeLimitS, "php.time_limit_s", errors));
}

void ReadCacheRules(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* rules = JsonMember(doc, "cache_rules");
  if (rules == nullptr || !rules->is_array()) return;
  int number = 0;
  // Rules keep the order of the file. An entry that is not an object is reported and skipped, and
  // the rest are still read.
  for (const Json& element : *rules) {
    ++number;
    if (!element.is_object()) {
      errors.Add("cache_rules #" + std::to_string(number) + ": must be an object");
      continue;
    }
    cfg.CacheRules.push_back({JsonStr(element, "match"), JsonStr(element, "value")});
  }
}

// Configured lines go into every answer unchecked, so they are checked here.
void ReadHeaders(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* headers = ObjectMember(doc, "headers");
  if (headers == nullptr) return;
  for (const auto& [name, value] : headers->items()) {
    const std::string label = "header \"" + name + "\"";
    std::string text;
    if (!ScalarText(value, text)) {
      errors.Add(label + ": value must be a string");
      continue;
    }
    // A token cannot hold a colon, space or line break, any of which would change where the name
    // ends.
    if (!IsToken(name)) {
      errors.Add(label + ": name must be an HTTP token");
      continue;
    }
    // A line break in the value would end the header line and start another one. Tab is allowed.
    // The cast to unsigned matters where char is signed: bytes from 128 up would otherwise be
    // negative and count as control characters.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 32 && b != '\t') || b == 127;
    });
    if (control) {
      errors.Add(label + ": value holds a control character");
      continue;
    }
    cfg.ExtraHeaders.push_back(name + ": " + text);
  }
}

void ReadNative(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* native = ObjectMember(doc, "native");
  if (native == nullptr) return;
  cfg.BridgePoll = BoolMember(*native, "bridge_poll", false);
  cfg.SessionDir = JsonStr(*native, "session_dir");
  cfg.SupervisorDir = JsonStr(*native, "supervisor_dir");
  // A value beyond 32 bits is clamped, not reported.
  cfg.SessionDays = Clamp32(IntMember(*native, "session_days", 90));
  // The folders are required only while bridge_poll is on.
  if (cfg.BridgePoll && (cfg.SessionDir.empty() || cfg.SupervisorDir.empty())) {
    errors.Add("native.bridge_poll needs native.session_dir and native.supervisor_dir");
  }
}

void ReadGzip(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* gzip = ObjectMember(doc, "gzip");
  if (gzip == nullptr) return;
  cfg.GzipEnabled = BoolMember(*gzip, "enabled", cfg.GzipEnabled);
  // min_bytes is clamped silently, whereas a level outside 1-9 is an error.
  cfg.GzipMinBytes = Clamp32(IntMember(*gzip, "min_bytes", cfg.GzipMinBytes));
  const int64_t level = IntMember(*gzip, "level", cfg.GzipLevel);
  if (level < 1 || level > 9) {
    errors.Add("gzip.level must be 1-9");
  } else {
    cfg.GzipLevel = static_cast<int32_t>(level);
  }
}

// The limits as read, in their file units, checked after the listen values.
struct TLimitValues {
  int64_t max_line, header_kb, headers, body_mb, header_s, body_idle_s, keep_alive_s, write_s, connections, requests,
      per_user, spool_mb;
};

TLimitValues ReadLimits(const Json& doc, const TServerConfig& cfg) {
  const TLimits& d = cfg.Limits;
  // The initialisers are matched by position and must keep the order of TLimitValues. Each default
  // is converted to the unit used in the file, so a limit that is not set passes through
  // StoreLimits like one that is. Division cuts: a default of 1500 ms would come back as 1000.
  TLimitValues v{d.MaxLine,
                 d.MaxHeaderBytes / 1024,
                 d.MaxHeaders,
                 d.MaxBody / 1048576,
                 d.HeaderTimeoutMs / 1000,
                 d.BodyIdleMs / 1000,
                 d.KeepAliveMs / 1000,
                 d.WriteTimeoutMs / 1000,
                 cfg.MaxConnections,
                 cfg.MaxRequestsPerConnection,
                 cfg.MaxConnectionsPerUser,
                 cfg.MaxSpoolBytes >> 20};
  const Json* limits = ObjectMember(doc, "limits");
  if (limits == nullptr) return v;
  v.max_line = IntMember(*limits, "max_line", v.max_line);
  v.header_kb = IntMember(*limits, "max_header_kb", v.header_kb);
  v.headers = IntMember(*limits, "max_headers", v.headers);
  v.body_mb = IntMember(*limits, "max_body_mb", v.body_mb);
  v.header_s = IntMember(*limits, "header_timeout_s", v.header_s);
  v.body_idle_s = IntMember(*limits, "body_idle_s", v.body_idle_s);
  v.keep_alive_s = IntMember(*limits, "keepalive_s", v.keep_alive_s);
  v.write_s = IntMember(*limits, "write_timeout_s", v.write_s);
  v.connections = IntMember(*limits, "max_connections", v.connections);
  v.requests = IntMember(*limits, "max_requests_per_connection", v.requests);
  v.per_user = IntMember(*limits, "max_connections_per_user", v.per_user);
  v.spool_mb = IntMember(*limits, "max_spool_mb", v.spool_mb);
  return v;
}

void StoreLimits(const TLimitValues& v, TServerConfig& cfg, TErrors& errors) {
  TLimits& l = cfg.Limits;
  // Values that are too small get their own message, so the InRange below can only fail at the
  // upper end.
  if (v.max_line < 256) {
    errors.Add("limits.max_line is too small");
  } else {
    l.MaxLine = static_cast<int32_t>(InRange(v.max_line, 256, kInt32Max, l.MaxLine, "limits.max_line", errors));
  }
  // 1 GiB of head at most keeps the byte count inside 32 bits.
  l.MaxHeaderBytes = static_cast<int32_t>(
      InRange(v.header_kb, 1, 1048576, l.MaxHeaderBytes / 1024, "limits.max_header_kb", errors) * 1024);
  l.MaxHeaders = static_cast<int32_t>(InRange(v.headers, 1, kInt32Max, l.MaxHeaders, "limits.max_headers", errors));
  // The largest accepted value, 2147483647 MiB, is about 2.25e15 bytes and fits 64 bits.
  l.MaxBody = InRange(v.body_mb, 1, kInt32Max, l.MaxBody / 1048576, "limits.max_body_mb", errors) * 1048576;
  // Takes seconds and returns milliseconds. The current setting is the fallback, so a refused
  // value leaves it as it was, if it is a whole number of seconds. The name is used only for the
  // error line.
  const auto ms = [&](int64_t seconds, int32_t current, const char* name) {
    return static_cast<int32_t>(InRange(seconds, 1, kMaxTimeoutS, current / 1000, name, errors) * 1000);
  };
  l.HeaderTimeoutMs = ms(v.header_s, l.HeaderTimeoutMs, "limits.header_timeout_s");
  l.BodyIdleMs = ms(v.body_idle_s, l.BodyIdleMs, "limits.body_idle_s");
  l.KeepAliveMs = ms(v.keep_alive_s, l.KeepAliveMs, "limits.keepalive_s");
  l.WriteTimeoutMs = ms(v.write_s, l.WriteTimeoutMs, "limits.write_timeout_s");
  cfg.MaxConnections =
      static_cast<int32_t>(InRange(v.connections, 1, kInt32Max, cfg.MaxConnections, "limits.max_connections", errors));
  cfg.MaxRequestsPerConnection = static_cast<int32_t>(
      InRange(v.requests, 1, kInt32Max, cfg.MaxRequestsPerConnection, "limits.max_requests_per_connection", errors));
  cfg.MaxConnectionsPerUser = static_cast<int32_t>(
      InRange(v.per_user, 1, kInt32Max, cfg.MaxConnectionsPerUser, "limits.max_connections_per_user", errors));
  // Checked in MiB and shifted afterwards: 256 becomes 268435456 bytes.
  cfg.MaxSpoolBytes = InRange(v.spool_mb, 1, kInt32Max, cfg.MaxSpoolBytes >> 20, "limits.max_spool_mb", errors) << 20;
}

// The kernel cuts a larger queue down to its own limit.
void ReadListenBacklog(const Json& doc, TServerConfig& cfg, TErrors& errors) {
  const Json* limits = ObjectMember(doc, "limits");
  if (limits == nullptr) return;
  const int64_t backlog = IntMember(*limits, "listen_backlog", cfg.ListenBacklog);
  // The default 0 lies outside the range below, so without this return a file that leaves the
  // setting out, or writes 0, would be refused.
  if (backlog == cfg.ListenBacklog) return;
  cfg.ListenBacklog =
      static_cast<int32_t>(InRange(backlog, 1, kInt32Max, cfg.ListenBacklog, "limits.listen_backlog", errors));
}

// Matches whole path segments only. With the prefix "/app", "/app" gives "/", "/app/x" gives "/x",
// and "/apple" does not match. remainder is written only on success.
bool MountServes(const TMount& m, const std::string& path, std::string& remainder) {
  // The root prefix needs its own case: its slash is already part of the prefix, so the test for a
  // following slash would fail on "/x".
  if (m.Prefix == "/") {
    remainder = path;
    return true;
  }
  if (path.compare(0, m.Prefix.size(), m.Prefix) != 0) return false;
  if (path.size() == m.Prefix.size()) {
    remainder.assign(1, '/');
    return true;
  }
  // The index is in range, because the path begins with the prefix and is not equal to it.
  if (path[m.Prefix.size()] != '/') return false;
  remainder = path.substr(m.Prefix.size());
  return true;
}

// These four are the white space of JSON. An empty text counts as blank, since all_of is true for
// no elements.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::string ExpandConfigPath(const std::string& text, const std::string& config_dir) {
  std::string out = text;
  ReplaceAll(out, "${CONFIG_DIR}", config_dir);
  // An unset HOME counts as empty, so "${HOME}/site" becomes "/site".
  const char* home = std::getenv("HOME");
  ReplaceAll(out, "${HOME}", home != nullptr ? home : "");
  return out;
}

std::unique_ptr<TServerConfig> LoadServerConfig(const std::string& path, std::string& error) {
  error.clear();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    error = "config file not found: " + path + "\n";
    return nullptr;
  }
  // A directory passes stat, so it is sorted out here with a message that says so.
  if (S_ISDIR(st.st_mode)) {
    error = "config is not valid JSON: " + path + " is a directory\n";
    return nullptr;
  }
  Json doc;
  try {
    const std::string text = ReadFileIfPresent(path);
    // Tested before parsing, so that a blank file is reported as not being an object instead of
    // with a parser message.
    if (IsBlank(text)) {
      error = "config must be a JSON object\n";
      return nullptr;
    }
    std::string reason;
    if (!TryParseJson(text, doc, &reason)) {
      error = "config is not valid JSON: " + reason + "\n";
      return nullptr;
    }
  } catch (const EFileError& e) {
    error = std::string("config is not valid JSON: ") + e.what() + "\n";
    return nullptr;
  }
  if (!doc.is_object()) {
    error = "config must be a JSON object\n";
    return nullptr;
  }

  auto cfg = std::make_unique<TServerConfig>();
  TErrors errors;
  // Must come before the Read functions, which expand their paths against this folder.
  cfg->ConfigDir = FolderOfAbsolute(path);
  int64_t port = cfg->ListenPort;
  ReadListen(doc, *cfg, port, errors);
  cfg->ServerName = JsonStr(doc, "server_name", cfg->ServerName);
  cfg->AllowedHosts = ListMember(doc, "allowed_hosts", "allowed_hosts", errors);
  cfg->RootRedirect = JsonStr(doc, "root_redirect");
  cfg->SpoolDir = ExpandConfigPath(JsonStr(doc, "spool_dir", cfg->SpoolDir), cfg->ConfigDir);
  // Tested after expansion, because "${HOME}" alone becomes empty when HOME is not set.
  if (cfg->SpoolDir.empty()) errors.Add("spool_dir must not be empty");
  cfg->AccessLog = ExpandConfigPath(JsonStr(doc, "access_log"), cfg->ConfigDir);
  cfg->AccessLogMaxKb = Clamp32(IntMember(doc, "access_log_max_kb", cfg->AccessLogMaxKb));
  // 0 is accepted here, and a value outside the range is an error, while access_log_max_kb above
  // is only clamped.
  cfg->AccessLogKeep = static_cast<int32_t>(InRange(IntMember(doc, "access_log_keep", cfg->AccessLogKeep), 0,
                                                    kMaxLogKeep, cfg->AccessLogKeep, "access_log_keep", errors));
  ReadMounts(doc, *cfg, errors);
  ReadPhp(doc, *cfg, errors);
  cfg->Deny = ListMember(doc, "deny", "deny", errors);
  cfg->Allow = ListMember(doc, "allow", "allow", errors);
  ReadCacheRules(doc, *cfg, errors);
  ReadHeaders(doc, *cfg, errors);
  ReadNative(doc, *cfg, errors);
  ReadGzip(doc, *cfg, errors);
  // Only reads; the range checks wait for StoreLimits, so that the listen errors come first in the
  // list.
  const TLimitValues limits = ReadLimits(doc, *cfg);
  if (!ValidListenHost(cfg->ListenHost)) errors.Add("listen.host must be an IPv4 address or localhost");
  // Compared in 64 bits: 4294967376 would turn into port 80 if it were narrowed first.
  if (port < 1 || port > 65535) {
    errors.Add("listen.port must be 1-65535");
  } else {
    cfg->ListenPort = static_cast<int32_t>(port);
  }
  StoreLimits(limits, *cfg, errors);
  ReadListenBacklog(doc, *cfg, errors);

  // A partly filled configuration never leaves this function; the unique_ptr frees it on return.
  if (!errors.text.empty()) {
    error = errors.text;
    return nullptr;
  }
  return cfg;
}

// The result points into config.Mounts and is valid only while that vector lives unchanged.
const TMount* FindMount(const TServerConfig& config, const std::string& path, std::string& remainder) {
  const TMount* best = nullptr;
  remainder.clear();
  std::string rest;
  for (const TMount& m : config.Mounts) {
    // Only a strictly longer prefix can replace the best one. With mounts "/" and "/app", the path
    // "/app/x" ends at "/app" with the remainder "/x", in whichever order they are listed.
    if ((best == nullptr || m.Prefix.size() > best->Prefix.size()) && MountServes(m, path, rest)) {
      best = &m;
      remainder = rest;
    }
  }
  return best;
}

std::vector<std::string> ConfigWarnings(const TServerConfig& config) {
  std::vector<std::string> lines;
  if (config.Deny.empty()) {
    lines.push_back(
        "warning: deny is empty: every file under the mount roots is served, dot files and backups included");
  }
  if (config.AllowedHosts.empty()) {
    lines.push_back("warning: allowed_hosts is empty: requests for any Host name are served");
  }
  // Equal values warn too, as with 300 and 300. A limit of 0 does not, since a loaded idle timeout
  // is at least 1.
  if (config.PhpTimeLimitS >= config.PhpIdleTimeoutS) {
    lines.push_back(
        "warning: php.time_limit_s is not below php.idle_timeout_s: the server stops waiting before the backend "
        "ends a script that runs too long");
  }
  return lines;
}
