/*
 * Turns the supervisor's JSON configuration file into a TSupConfig. LoadConfig parses the file and
 * hands the root object to a TLoader, whose ReadTop must run first because it fills the variables
 * that the later sections expand their texts with. Services, jobs and guards are then read through
 * TReader and checked, with problems gathered in one error string instead of stopping at the
 * first. Only when that string is still empty are the services sorted by their dependencies. An
 * error at any stage throws the whole configuration away.
 */
#include "sup_config.hpp"

#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "sup_util.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

namespace {

// A Unix socket address holds 108 bytes with the terminating zero.
constexpr size_t kMaxSocketPath = 107;

// Scalars are taken as their text; null, arrays and objects are not text.
bool ScalarText(const Json& value, std::string& out) {
  if (value.is_string()) {
    // The raw text is taken, since dump() would wrap a string in quotes and escape it.
    out = value.get<std::string>();
  } else if (value.is_number_integer()) {
    // Unsigned values have their own branch because those above the int64 range would turn
    // negative if read as signed.
    out = value.is_number_unsigned() ? std::to_string(value.get<uint64_t>()) : std::to_string(value.get<int64_t>());
  } else if (value.is_number() || value.is_boolean()) {
    // Gives "true" or "false" for booleans, and the JSON spelling for fractions such as 1.5.
    out = value.dump();
  } else {
    return false;
  }
  return true;
}

// Expects a JSON number of any kind. On false `out` is left untouched, so a caller's default
// survives a refused value.
bool WholeInt32(const Json& value, int32_t& out) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Must come before the signed test, because is_number_integer also holds for unsigned values.
  // 3000000000 is above 2147483647 and is refused here.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < lo || v > hi) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  const double d = value.get<double>();
  // A number written as 5.0 passes as 5, while 5.5 fails the floor test. The range is checked
  // before the cast because converting a double outside the int32 range is undefined.
  if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    return false;
  }
  out = static_cast<int32_t>(d);
  return true;
}

// Octal digits only, at most the twelve permission bits; anything else 0600.
int32_t ParseMode(const std::string& text) {
  // Five characters leave room for a leading zero before four digits, as in "00640", and keep the
  // sum below far from overflowing.
  if (text.empty() || text.size() > 5) return 0600;
  int32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0600;
    // For "640" the value goes 6, then 6*8+4 = 52, then 52*8+0 = 416, which is octal 0640.
    mode = mode * 8 + (c - '0');
  }
  // Five digits can still exceed the twelve bits: "10000" is 4096, one above 07777, and falls back
  // to 0600.
  return mode > 07777 ? 0600 : mode;
}

bool IsIpv4Literal(const std::string& host) {
  // inet_pton takes the full four-part dotted form only, so host names and short forms such as
  // "127.1" are refused.
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// Reads the members of one JSON object. A member of the wrong type counts as
// absent; a value that cannot be taken at all adds a problem line.
class TReader {
 public:
  // The object, the variable list and the problem text are held by reference or pointer and must
  // outlive the reader; only the prefix is its own.
  TReader(const Json& obj, const TStringList* vars, std::string prefix, std::string& problems)
      : obj_(obj), vars_(vars), prefix_(std::move(prefix)), problems_(problems) {}

  const Json* Member(const char* key) const { return JsonMember(obj_, key); }

  // Returns the text unexpanded. Names and keyword fields are read this way, so a variable in them
  // stays as written.
  std::string Str(const char* key, const std::string& def) const {
    const Json* v = Member(key);
    return v && v->is_string() ? v->get<std::string>() : def;
  }

  // GetExpanded: a string member with its default, expanded with the variables.
  std::string Expanded(const char* key, const std::string& def) const { return ExpandVars(Str(key, def), vars_); }

  // The field must already hold its default: an absent or non-numeric member leaves it alone
  // without a word, while a fraction or a too large number leaves it alone and adds a problem.
  void Int(const char* key, int32_t& field) const {
    const Json* v = Member(key);
    if (!v || !v->is_number()) return;
    if (!WholeInt32(*v, field)) Problem(std::string(key) + " must be a whole number of at most 32 bits");
  }

  void Bool(const char* key, bool& field) const {
    const Json* v = Member(key);
    if (v && v->is_boolean()) field = v->get<bool>();
  }

  // ReadStringArray: elements appended to `out`, each expanded with `vars`.
  void StringArray(const char* key, TStringList& out, const TStringList* vars) const {
    // The variables come as a parameter, not from vars_, so that a caller can pass nullptr for a
    // list that must not use them.
    const Json* v = Member(key);
    if (!v || !v->is_array()) return;
    for (const Json& element : *v) {
      std::string text;
      if (!ScalarText(element, text)) {
        Problem(std::string(key) + " holds a value that is not text");
        // Goes on with the next element, so one load reports each bad value in the list.
        continue;
      }
      out.push_back(ExpandVars(text, vars));
    }
  }

  // ReadEnvObject: name=value lines in the object's order, values expanded.
  void EnvObject(const char* key, TStringList& out) const {
    const Json* v = Member(key);
    if (!v || !v->is_object()) return;
    for (const auto& [name, value] : v->items()) {
      std::string text;
      if (!ScalarText(value, text)) {
        Problem(std::string(key) + " " + Quoted(name) + " is not text");
        continue;
      }
      // Only the value is expanded; the name is copied as written.
      out.push_back(name + "=" + ExpandVars(text, vars_));
    }
  }

  // Can be const because it changes the string behind the reference, not the reader.
  void Problem(const std::string& text) const { problems_ += prefix_ + text + "\n"; }

 private:
  const Json& obj_;
  const TStringList* vars_;
  std::string prefix_;
  std::string& problems_;
};

// Starts a problem line with the quoted name, or with the position when there is none: the second
// service without a name gives "service #2: ".
std::string DefPrefix(const char* kind, const std::string& name, size_t n) {
  return name.empty() ? std::string(kind) + " #" + std::to_string(n) + ": "
                      : std::string(kind) + " " + Quoted(name) + ": ";
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr addr6{};
  return IsIpv4Literal(host) || ::inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

// A port written as a number, or as text that variables expand to a number.
int32_t PortValue(const Json& value, const TStringList& vars) {
  // Returns 0 for a value that gives no port. ReadListen's range check then reports it, so no
  // problem is added here.
  int32_t port = 0;
  if (value.is_number()) return WholeInt32(value, port) ? port : 0;
  if (!value.is_string()) return 0;
  // Expansion comes before parsing, so a text that is just a variable works when its value is a
  // plain decimal number.
  const std::string text = ExpandVars(value.get<std::string>(), &vars);
  return ParseDecimalTo(std::string_view(text), port) ? port : 0;
}

// `listen`: objects with `host`, `port` and an optional `backlog`.
void ReadListen(const Json& obj, const TStringList& vars, const std::string& prefix, std::vector<TListenDef>& out,
                std::string& problems) {
  const Json* list = JsonMember(obj, "listen");
  if (list == nullptr || !list->is_array()) return;
  size_t n = 0;
  for (const Json& element : *list) {
    // The position is counted from 1 and includes refused elements, so it matches the place in the
    // file.
    const std::string who = prefix + "listen #" + std::to_string(++n);
    if (!element.is_object()) {
      problems += who + " is not a JSON object\n";
      continue;
    }
    const TReader r(element, &vars, who + " ", problems);
    TListenDef def;
    def.host = r.Expanded("host", "127.0.0.1");
    // Done before the address check, which accepts literals only and would refuse the name.
    if (def.host == "localhost") def.host = "127.0.0.1";
    // Without a port member def.port stays 0 and fails the 1-65535 check below.
    if (const Json* port = r.Member("port")) def.port = PortValue(*port, vars);
    r.Int("backlog", def.backlog);
    if (!IsAddressLiteral(def.host)) problems += who + ": host must be an IPv4 or IPv6 address\n";
    if (def.port < 1 || def.port > 65535) problems += who + ": port must be 1-65535\n";
    if (def.backlog < 0) problems += who + ": backlog must not be negative\n";
    // A faulty entry is stored too; its problem line already makes LoadConfig return nothing.
    out.push_back(std::move(def));
  }
}

void ReadHealth(const Json& obj, const TStringList& vars, const std::string& prefix, THealthDef& h,
                std::string& problems) {
  // Each read passes the field's present value as the default, so absent members keep what
  // THealthDef starts with.
  const TReader r(obj, &vars, prefix + "health ", problems);
  h.type = r.Str("type", h.type);
  h.host = r.Expanded("host", h.host);
  // Takes a JSON number only, unlike the port of a listen entry: a port given as text counts as
  // absent and leaves 0.
  r.Int("port", h.port);
  h.socket = r.Expanded("socket", h.socket);
  h.url = r.Expanded("url", h.url);
  h.command = r.Expanded("command", h.command);
  r.StringArray("args", h.args, &vars);
  r.Int("interval_s", h.interval_s);
  r.Int("timeout_s", h.timeout_s);
  r.Int("failures", h.failures);
  r.Int("start_grace_s", h.start_grace_s);
}

// Loader state of one LoadConfig call; every problem becomes one line.
class TLoader {
 public:
  // Both references belong to LoadConfig, and the loader writes straight into them.
  TLoader(TSupConfig& conf, std::string& error) : conf_(conf), error_(error) {}

  void ReadTop(const Json& root);
  void ReadServices(const Json& root);
  void ReadJobs(const Json& root);
  void ReadGuards(const Json& root);

 private:
  void Line(const std::string& text) { error_ += text + "\n"; }
  // Calls read(element, 1-based position, problems) for each object element
  // of the array member `key`; other elements are refused.
  template <typename F>
  void EachObject(const Json& root, const char* key, const char* kind, F read) {
    const Json* list = JsonMember(root, key);
    // A missing section, or one that is not an array, counts as empty and is no error.
    if (!list || !list->is_array()) return;
    size_t n = 0;
    for (const Json& element : *list) {
      ++n;
      if (!element.is_object()) {
        Line(std::string(kind) + " #" + std::to_string(n) + " is not a JSON object");
        continue;
      }
      // Each element gets its own problem text. The callback decides whether it reaches the error
      // string, which lets ReadGuards drop it for a disabled guard.
      std::string problems;
      read(element, n, problems);
    }
  }
  // False when the name is already taken, ignoring letter case: "Web" and "web" collide. The "s:"
  // and "j:" prefixes let a service and a job share a name.
  bool UseName(const std::string& key) { return used_.insert(AsciiLowerCase(key)).second; }
  TServiceDef ReadService(const Json& obj, size_t n, std::string& problems);
  void CheckService(const TServiceDef& s, size_t n);
  void CheckHealth(const TServiceDef& s);
  TJobDef ReadJob(const Json& obj, size_t n, std::string& problems);
  void CheckJob(TJobDef& j, size_t n);
  void CheckGuard(const TGuardDef& g);

  TSupConfig& conf_;
  std::string& error_;
  std::set<std::string> used_;                    // "s:" / "j:" + lower-case name
  std::map<std::string, std::string> files_;      // SafeName -> service name
  std::map<std::string, std::string> job_files_;  // SafeName -> job name
};

void TLoader::ReadTop(const Json& root) {
  // CONFIG_DIR and HOME are set before the vars section is read, so that its values can refer to
  // them.
  SetVar(conf_.Vars, "CONFIG_DIR", conf_.ConfigDir);
  const char* home = std::getenv("HOME");
  // getenv returns null when HOME is unset, and a std::string cannot be built from null.
  SetVar(conf_.Vars, "HOME", home ? home : "");
  if (const Json* vars = JsonMember(root, "vars"); vars && vars->is_object()) {
    for (const auto& [name, value] : vars->items()) {
      std::string text;
      if (!ScalarText(value, text)) {
        Line("vars " + Quoted(name) + " is not text");
        continue;
      }
      // Each value is expanded with the list as it stands, so it can use entries set earlier in
      // this loop but not later ones.
      SetVar(conf_.Vars, name, ExpandVars(text, &conf_.Vars));
    }
  }
  // Stays empty: the two readers that get it use only Str and Expanded, which add no problems.
  std::string ignored;
  const TReader top(root, &conf_.Vars, "", ignored);
  conf_.StateDir = top.Expanded("state_dir", "${CONFIG_DIR}/state");
  // Must precede log_dir, whose default is built on ${STATE}. It also replaces a STATE entry from
  // vars.
  SetVar(conf_.Vars, "STATE", conf_.StateDir);
  conf_.LogDir = top.Expanded("log_dir", "${STATE}/logs");
  SetVar(conf_.Vars, "LOG", conf_.LogDir);

  // Kept unexpanded here, so that the default and a configured path both go through the one
  // expansion below.
  conf_.ControlSocket = "${STATE}/sup.sock";
  conf_.ControlGroup.clear();
  if (const Json* control = JsonMember(root, "control"); control && control->is_object()) {
    const TReader c(*control, &conf_.Vars, "", ignored);
    conf_.ControlSocket = c.Str("socket", conf_.ControlSocket);
    conf_.ControlGroup = c.Str("group", "");
    // A missing mode reads as "600", and so does any text ParseMode refuses, without an error
    // line.
    conf_.ControlMode = ParseMode(c.Str("mode", "600"));
  }
  conf_.ControlSocket = ExpandVars(conf_.ControlSocket, &conf_.Vars);
  // Measured after expansion, since a short text with variables in it can become a long path.
  if (conf_.ControlSocket.size() > kMaxSocketPath) {
    Line("control socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes: " + conf_.ControlSocket);
  }
}

TServiceDef TLoader::ReadService(const Json& obj, size_t n, std::string& problems) {
  TServiceDef s;
  const TStringList& vars = conf_.Vars;
  // The name is read first, by a reader without a prefix, because the prefix of the main reader is
  // built from it.
  s.name = TReader(obj, &vars, "", problems).Str("name", "");
  const std::string prefix = DefPrefix("service", s.name, n);
  const TReader r(obj, &vars, prefix, problems);
  s.command = r.Expanded("command", s.command);
  s.cwd = r.Expanded("cwd", s.cwd);
  s.restart = r.Str("restart", s.restart);
  r.StringArray("args", s.args, &vars);
  // Dependencies name services, never folders: only ${ENV:NAME} takes a value.
  r.StringArray("start_after", s.start_after, nullptr);
  r.EnvObject("env", s.env);
  ReadListen(obj, vars, prefix, s.listen, problems);
  r.Int("stop_timeout_s", s.stop_timeout_s);
  r.Int("backoff_min_s", s.backoff_min_s);
  r.Int("backoff_max_s", s.backoff_max_s);
  r.Int("stable_after_s", s.stable_after_s);
  r.Int("max_restarts", s.max_restarts);
  r.Int("restart_window_s", s.restart_window_s);
  r.Int("log_max_kb", s.log_max_kb);
  r.Bool("adopt_if_healthy", s.adopt_if_healthy);
  r.Bool("enabled", s.enabled);
  // Without a health object the default type "none" stays.
  if (const Json* health = r.Member("health"); health && health->is_object()) {
    ReadHealth(*health, vars, prefix, s.health, problems);
  }
  return s;
}

// Works on the values after defaults and expansion, and writes to the error string directly; wrong
// values found while reading arrive separately.
void TLoader::CheckService(const TServiceDef& s, size_t n) {
  const std::string who = "service " + Quoted(s.name);
  if (s.name.empty()) Line("service #" + std::to_string(n) + " has no name");
  // Unnamed services all share the key "s:", so a second one is reported as a duplicate as well as
  // nameless.
  if (!UseName("s:" + s.name)) {
    Line("duplicate service name " + Quoted(s.name));
  } else if (!s.name.empty()) {
    // Pid and log files are named by SafeName: two services must not share them.
    const auto [it, fresh] = files_.emplace(SafeName(s.name), s.name);
    // Reached by names that differ but map to one file name; it->second is the earlier service
    // that took it.
    if (!fresh) Line(who + " and service " + Quoted(it->second) + " share the file name " + Quoted(it->first));
  }
  if (s.command.empty()) Line(who + " has no command");
  if (s.restart != "always" && s.restart != "on-failure" && s.restart != "never") {
    Line(who + ": restart must be always, on-failure or never");
  }
  CheckHealth(s);
  if (s.stop_timeout_s < 0) Line(who + ": stop_timeout_s must not be negative");
  // Negative or crossed back-off bounds would restart with no pause at all.
  if (s.backoff_min_s < 0) Line(who + ": backoff_min_s must not be negative");
  if (s.backoff_max_s < 0) Line(who + ": backoff_max_s must not be negative");
  // Compares the bounds only when neither is negative, so that one mistake gives one line: 10 and
  // 5 are reported here, 1 and -1 only above.
  if (s.backoff_min_s >= 0 && s.backoff_min_s > s.backoff_max_s && s.backoff_max_s >= 0) {
    Line(who + ": backoff_min_s must not be above backoff_max_s");
  }
  if (s.restart_window_s < 0) Line(who + ": restart_window_s must not be negative");
}

// The type decides which fields are required, so a bad port is ignored unless the type is tcp. The
// interval and timeout limits hold for every type, "none" included.
void TLoader::CheckHealth(const TServiceDef& s) {
  const std::string who = "service " + Quoted(s.name) + ": ";
  const THealthDef& h = s.health;
  if (h.type != "none" && h.type != "tcp" && h.type != "unix" && h.type != "http" && h.type != "command") {
    Line(who + "unknown health type " + Quoted(h.type));
  }
  if (h.type == "tcp") {
    if (h.port < 1) Line(who + "tcp health needs a port");
    if (h.port > 65535) Line(who + "tcp health port must be at most 65535");
    // Stricter than a listen host: IPv6 literals are refused, while "localhost" is let through by
    // name because IsIpv4Literal would reject it.
    if (h.host != "localhost" && !IsIpv4Literal(h.host)) {
      Line(who + "tcp health host must be an IPv4 address or localhost");
    }
  }
  if (h.type == "unix") {
    if (h.socket.empty()) Line(who + "unix health needs a socket");
    if (h.socket.size() > kMaxSocketPath) {
      Line(who + "unix health socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes");
    }
  }
  if (h.type == "http" && h.url.empty()) Line(who + "http health needs a url");
  if (h.type == "command" && h.command.empty()) Line(who + "command health needs a command");
  if (s.adopt_if_healthy && h.type == "none") Line(who + "adopt_if_healthy needs a health check");
  if (h.interval_s < 1) Line(who + "health interval_s must be at least 1");
  if (h.timeout_s < 0) Line(who + "health timeout_s must not be negative");
}

void TLoader::ReadServices(const Json& root) {
  EachObject(root, "services", "service", [this](const Json& element, size_t n, std::string& problems) {
    TServiceDef s = ReadService(element, n, problems);
    CheckService(s, n);
    // Added after CheckService, so the check lines of a service come before its reading problems.
    error_ += problems;
    conf_.Services.push_back(std::move(s));
  });
}

TJobDef TLoader::ReadJob(const Json& obj, size_t n, std::string& problems) {
  TJobDef j;
  const TStringList& vars = conf_.Vars;
  j.name = TReader(obj, &vars, "", problems).Str("name", "");
  const TReader r(obj, &vars, DefPrefix("job", j.name, n), problems);
  j.command = r.Expanded("command", j.command);
  j.cwd = r.Expanded("cwd", j.cwd);
  j.schedule = r.Str("schedule", j.schedule);
  j.overlap = r.Str("overlap", j.overlap);
  r.StringArray("args", j.args, &vars);
  r.EnvObject("env", j.env);
  r.Int("timeout_s", j.timeout_s);
  r.Int("random_delay_s", j.random_delay_s);
  r.Int("log_max_kb", j.log_max_kb);
  r.Bool("persistent", j.persistent);
  r.Bool("run_at_start", j.run_at_start);
  r.Bool("enabled", j.enabled);
  return j;
}

// Takes the job by non-const reference because a schedule that parses is stored in it.
void TLoader::CheckJob(TJobDef& j, size_t n) {
  const std::string who = "job " + Quoted(j.name);
  if (j.name.empty()) Line("job #" + std::to_string(n) + " has no name");
  // The same scheme as for services, but with a file table of its own, so a job and a service may
  // map to the same SafeName.
  if (!UseName("j:" + j.name)) {
    Line("duplicate job name " + Quoted(j.name));
  } else if (!j.name.empty()) {
    // Job logs are named by SafeName too.
    const auto [it, fresh] = job_files_.emplace(SafeName(j.name), j.name);
    if (!fresh) Line(who + " and job " + Quoted(it->second) + " share the file name " + Quoted(it->first));
  }
  if (j.command.empty()) Line(who + " has no command");
  std::string sched_error;
  TSchedule sched;
  if (ParseSchedule(j.schedule, sched, sched_error)) {
    // Sched is set only on success; otherwise the parser's own message becomes the error line.
    j.Sched = sched;
  } else {
    Line(who + ": " + sched_error);
  }
  if (j.overlap != "skip" && j.overlap != "kill") Line(who + ": overlap must be skip or kill");
  if (j.timeout_s < 1) Line(who + ": timeout_s must be at least 1");
}

void TLoader::ReadJobs(const Json& root) {
  EachObject(root, "jobs", "job", [this](const Json& element, size_t n, std::string& problems) {
    TJobDef j = ReadJob(element, n, problems);
    CheckJob(j, n);
    error_ += problems;
    conf_.Jobs.push_back(std::move(j));
  });
}

// Called for enabled guards only, so a disabled one may lack a root or a manifest.
void TLoader::CheckGuard(const TGuardDef& g) {
  const std::string who = "guard " + Quoted(g.name);
  if (g.root.empty()) Line(who + " needs a root");
  if (g.manifest.empty()) Line(who + " needs a manifest");
  if (g.restore != "none" && g.restore != "copy") Line(who + ": restore must be none or copy");
  if (g.restore == "copy" && g.restore_from.empty()) Line(who + ": restore=copy needs restore_from");
  if (g.interval_s < 1) Line(who + ": interval_s must be at least 1");
}

void TLoader::ReadGuards(const Json& root) {
  EachObject(root, "guards", "guard", [this](const Json& element, size_t n, std::string& problems) {
    TGuardDef g;
    // The third guard without a name becomes "guard3". Guard names are not tested for duplicates.
    g.name = TReader(element, &conf_.Vars, "", problems).Str("name", "guard" + std::to_string(n));
    const TReader r(element, &conf_.Vars, "guard " + Quoted(g.name) + ": ", problems);
    r.Bool("enabled", g.enabled);
    g.root = r.Expanded("root", g.root);
    g.manifest = r.Expanded("manifest", g.manifest);
    r.Int("interval_s", g.interval_s);
    // The default text holds ${LOG} and is expanded like a configured one, which is why ReadTop
    // must have set LOG by now.
    g.log = r.Expanded("log", g.log);
    g.flag_file = r.Expanded("flag_file", g.flag_file);
    g.restore = r.Str("restore", g.restore);
    g.restore_from = r.Expanded("restore_from", g.restore_from);
    // A disabled guard is still stored, but its problems are dropped and cannot fail the load.
    if (g.enabled) {
      CheckGuard(g);
      error_ += problems;
    }
    conf_.Guards.push_back(std::move(g));
  });
}

void SetPaths(TSupConfig& conf, const std::string& path) {
  std::filesystem::path abs;
  try {
    // Cleans the path by its text alone, without following links: "conf/../sup.json" in /srv
    // becomes /srv/sup.json. absolute() can throw, for example when the working directory is gone;
    // the path is then kept as given.
    abs = std::filesystem::absolute(path).lexically_normal();
  } catch (const std::exception&) {
    abs = path;
  }
  conf.ConfigPath = abs.string();
  // For a file directly under the root this is "/", which the loop below empties, so
  // "${CONFIG_DIR}/state" gives "/state" and not "//state".
  std::string dir = abs.parent_path().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  conf.ConfigDir = dir;
}

}  // namespace

void SetVar(TStringList& vars, const std::string& name, const std::string& value) {
  const std::string lower = AsciiLowerCase(name);
  for (auto& line : vars) {
    // Splits at the first equals sign, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq != std::string::npos && AsciiLowerCase(line.substr(0, eq)) == lower) {
      // Replaces the line in place, so the position in the list stays, but the name takes the new
      // spelling.
      line = name + "=" + value;
      return;
    }
  }
  vars.push_back(name + "=" + value);
}

std::unique_ptr<TSupConfig> LoadConfig(const std::string& path, std::string& error) {
  error.clear();
  struct stat st {};
  // stat follows links, so a link to a file is accepted, while a directory is refused before any
  // read.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    error = "config file not found: " + path;
    return nullptr;
  }
  Json root;
  try {
    root = ParseJson(ReadFileIfPresent(path));
  } catch (const std::exception& e) {
    error = std::string("config is not valid JSON: ") + e.what();
    return nullptr;
  }
  if (!root.is_object()) {
    error = "config must be a JSON object";
    return nullptr;
  }
  auto conf = std::make_unique<TSupConfig>();
  // Must run before ReadTop, which copies ConfigDir into the variables.
  SetPaths(*conf, path);
  TLoader loader(*conf, error);
  loader.ReadTop(root);
  loader.ReadServices(root);
  loader.ReadJobs(root);
  loader.ReadGuards(root);
  // Sorting waits for an error-free read, because it identifies services by name and relies on
  // those names being unique.
  if (error.empty()) OrderServices(*conf, error);
  if (!error.empty()) return nullptr;
  return conf;
}

const TServiceDef* FindService(const TSupConfig& conf, const std::string& name) {
  for (const auto& s : conf.Services) {
    // The result points into conf.Services and ends with any change that moves its elements, such
    // as sorting.
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool OrderServices(TSupConfig& conf, std::string& error) {
  // Looks through all dependencies before giving up, so that each unknown name gets its line.
  // Without this step an unknown name would look like a cycle below.
  bool unknown = false;
  for (const auto& s : conf.Services) {
    for (const auto& dep : s.start_after) {
      if (FindService(conf, dep) == nullptr) {
        error += "service " + Quoted(s.name) + " starts after unknown service " + Quoted(dep) + "\n";
        unknown = true;
      }
    }
  }
  if (unknown) return false;

  // Sorts indexes, not definitions, so that Services is unchanged when a cycle is found.
  std::vector<size_t> pending;
  for (size_t i = 0; i < conf.Services.size(); ++i) pending.push_back(i);
  std::vector<size_t> ordered;
  std::set<std::string> placed;
  bool moved = true;
  // Repeats passes until all are placed or a full pass places none, which means the rest wait on
  // each other.
  while (!pending.empty() && moved) {
    moved = false;
    // Walking backwards is the start order users already rely on.
    for (size_t k = pending.size(); k-- > 0;) {
      const TServiceDef& s = conf.Services[pending[k]];
      bool ready = true;
      // A dependency placed earlier in the same pass counts. With web (after db), db, cache, one
      // pass places cache, db, web; with db, web (after db), web waits for the second pass.
      for (const auto& dep : s.start_after) ready = ready && placed.count(dep) > 0;
      if (!ready) continue;
      ordered.push_back(pending[k]);
      placed.insert(s.name);
      // Erasing shifts only the entries behind k, which this pass has already visited, so the
      // backward walk skips none.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      moved = true;
    }
  }
  if (!pending.empty()) {
    error += "start_after forms a cycle involving:";
    // Lists all that could not be placed, including services that only depend on a member of the
    // cycle.
    for (size_t i : pending) error += " " + conf.Services[i].name;
    error += "\n";
    return false;
  }
  std::vector<TServiceDef> result;
  result.reserve(ordered.size());
  // Each index occurs once in `ordered`, so no definition is moved from twice.
  for (size_t i : ordered) result.push_back(std::move(conf.Services[i]));
  conf.Services = std::move(result);
  return true;
}

bool TServiceDef::SameAs(const TServiceDef& o) const {
  // Compares expanded values, so a changed variable shows up as a difference, and the order of
  // args and env counts. Restart policy, stop timeout and back-off are left out: a change in those
  // alone still returns true.
  return command == o.command && cwd == o.cwd && args == o.args && env == o.env && listen == o.listen &&
         health.type == o.health.type && health.port == o.health.port && health.socket == o.health.socket &&
         health.url == o.health.url && health.command == o.health.command && enabled == o.enabled &&
         adopt_if_healthy == o.adopt_if_healthy;
}

bool TJobDef::SameAs(const TJobDef& o) const {
  // The schedule is compared as text, so the same times written in another way count as a change.
  // log_max_kb is left out.
  return command == o.command && cwd == o.cwd && args == o.args && env == o.env && schedule == o.schedule &&
         timeout_s == o.timeout_s && overlap == o.overlap && enabled == o.enabled && persistent == o.persistent &&
         run_at_start == o.run_at_start && random_delay_s == o.random_delay_s;
}

bool TGuardDef::SameAs(const TGuardDef& o) const {
  // The paths were expanded on loading, so a moved state or log folder makes guards that use it
  // differ.
  return enabled == o.enabled && manifest == o.manifest && root == o.root && interval_s == o.interval_s &&
         restore == o.restore && restore_from == o.restore_from && log == o.log && flag_file == o.flag_file;
}
