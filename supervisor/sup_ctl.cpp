/*
 * Turns one command line into one request on the control socket and its reply into console text
 * and an exit code. CtlCommand settles the socket path and token, takes the operation and name
 * from the positional arguments and hands them to CtlRequest. The reply text that comes back is
 * parsed here: a status reply becomes tables, a logs reply its bare text, and other replies are
 * printed as received. The row builders read members through tolerant helpers, so an absent or
 * wrongly typed member shows as a default instead of ending the command.
 */
#include "sup_ctl.hpp"

#include "common/ctl_client.hpp"
#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "sup_config.hpp"
#include "sup_util.hpp"

#include <cstdio>

namespace {

// Left-aligned in at least `width` characters, never cut.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Str(const Json& obj, const char* key) { return JsonStr(obj, key); }

// A missing or non-numeric member gives `def`, and a fraction is cut toward zero, so 2.9 reads as
// 2.
int64_t Num(const Json& obj, const char* key, int64_t def = 0) {
  const Json* v = JsonMember(obj, key);
  if (!v) return def;
  if (v->is_number_integer())
    return v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return def;
}

// The result refers into `obj` or to one static empty array, so callers can loop without a check,
// but `obj` must outlive the reference.
const Json& Array(const Json& obj, const char* key) {
  static const Json kEmpty = Json::array();
  const Json* v = JsonMember(obj, key);
  return v && v->is_array() ? *v : kEmpty;
}

// One space follows every padded cell, so after an 18-wide first cell the second starts at column
// 19, counted from 0. An overlong cell is not cut and pushes the rest of its row to the right.
// `last` is not padded, which avoids trailing blanks after it.
std::string Row(std::initializer_list<std::pair<std::string, size_t>> cells, const std::string& last) {
  std::string line;
  for (const auto& [text, width] : cells) line += Pad(text, width) + " ";
  return line + last + "\n";
}

// ServiceRows passes -1 when the reply has no number for health, so unknown shows as "-" and is
// not mistaken for a failed check.
std::string HealthWord(int64_t healthy) {
  if (healthy == 1) return "ok";
  if (healthy == 0) return "BAD";
  return "-";
}

// Only a JSON boolean counts; the number 1 or the string "true" is taken as false.
bool IsTrue(const Json& obj, const char* key) {
  const Json* v = JsonMember(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string ServiceRows(const Json& status) {
  std::string t = Row({{"service", 18}, {"state", 9}, {"pid", 7}, {"health", 8}, {"restarts", 9}}, "last exit");
  for (const Json& s : Array(status, "services")) {
    if (!s.is_object()) continue;
    // The star for an adopted process uses one of the nine characters of the state column.
    const std::string state = (IsTrue(s, "adopted") ? "*" : "") + Str(s, "state");
    t += Row({{Str(s, "name"), 18},
              {state, 9},
              {std::to_string(Num(s, "pid")), 7},
              {HealthWord(Num(s, "healthy", -1)), 8},
              {std::to_string(Num(s, "restarts")), 9}},
             Str(s, "last_exit") + " " + Str(s, "reason"));
  }
  return t;
}

std::string JobRows(const Json& status) {
  std::string t = Row({{"job", 18}, {"schedule", 18}, {"status", 8}, {"runs", 7}, {"skipd", 6}}, "next due");
  for (const Json& j : Array(status, "jobs")) {
    if (!j.is_object()) continue;
    t += Row({{Str(j, "name"), 18},
              {Str(j, "schedule"), 18},
              {Str(j, "last_status"), 8},
              {std::to_string(Num(j, "runs")), 7},
              {std::to_string(Num(j, "skipped")), 6}},
             Str(j, "next_due"));
  }
  return t;
}

std::string GuardRows(const Json& status) {
  const Json& guards = Array(status, "guards");
  // Without guards the whole table is left out, heading included, while the service and job
  // headings are printed even when their lists are empty.
  if (guards.empty()) return "";
  std::string t = "\n" + Row({{"guard", 18}, {"files", 7}, {"checks", 7}, {"violations", 11}}, "restored");
  for (const Json& g : guards) {
    if (!g.is_object()) continue;
    t += Row({{Str(g, "name"), 18},
              {std::to_string(Num(g, "files")), 7},
              {std::to_string(Num(g, "checks")), 7},
              {std::to_string(Num(g, "violations")), 11}},
             std::to_string(Num(g, "restored")));
  }
  return t;
}

bool ParseReply(const std::string& text, Json& reply) { return TryParseJson(text, reply) && reply.is_object(); }

}  // namespace

std::string PositionalArg(const TParams& params, int n) {
  int seen = 0;
  for (size_t i = 2; i < params.size(); ++i) {
    if (params[i].rfind("--", 0) == 0) {
      ++i;
      continue;
    }
    if (++seen == n) return params[i];
  }
  return "";
}

TSupCtlResult CtlRequest(const TSupCtlRequest& request) {
  const std::string& socket_path = request.socket_path;
  Json members = Json::object();
  members["op"] = request.op;
  members["name"] = request.name;
  members["lines"] = request.lines;
  if (!request.sig.empty()) members["sig"] = request.sig;
  if (!request.scope.empty()) members["scope"] = request.scope;
  const TCtlReply got = CtlExchange(
      {.socket_path = socket_path, .token = request.token, .members = members, .timeout_ms = request.timeout_ms});
  switch (got.status) {
    case ECtlStatus::PathTooLong:
      return {.reply = "cannot connect to " + socket_path + " (the path is too long for a socket)"};
    case ECtlStatus::NotConnected:
      return {.reply = "cannot connect to " + socket_path + " (is the supervisor running?)"};
    case ECtlStatus::NoReply:
      // The timeout is shown in whole seconds, so the default of 30000 ms reads as 30 s.
      return {.reply = "no reply from " + socket_path + " within " + std::to_string(request.timeout_ms / 1000) + " s"};
    case ECtlStatus::TooLarge:
      return {.reply = "the reply from " + socket_path + " is too large"};
    // These outcomes are judged by the line itself: any text left after trimming counts as a
    // reply, and none gives ok = false with an empty text.
    case ECtlStatus::Ok:
    case ECtlStatus::Closed:
    case ECtlStatus::SendFailed:
      break;
  }
  std::string reply = TrimControls(got.line);
  const bool ok = !reply.empty();
  return {.ok = ok, .reply = std::move(reply)};
}

std::string StatusTables(const std::string& reply_text) {
  Json status;
  if (!ParseReply(reply_text, status)) return "error: the reply is not a JSON object\n";
  // An error reply has no tables to show, so its "error" string is returned instead, or "?" when
  // that is absent or not a string.
  if (!IsTrue(status, "ok")) {
    const Json* error = JsonMember(status, "error");
    return "error: " + (error && error->is_string() ? error->get<std::string>() : std::string("?")) + "\n";
  }
  std::string t = "vlmsupervisor " + Str(status, "version") + "  pid " + std::to_string(Num(status, "pid")) + "  up " +
                  std::to_string(Num(status, "uptime_s")) + " s\n\n";
  t += ServiceRows(status);
  t += "\n" + JobRows(status);
  t += GuardRows(status);
  return t;
}

// Exit code 2 means the command line lacks something needed, and 1 that the configuration, the
// token file or the request failed. Messages for these cases go to standard error, which keeps
// standard output for the reply.
int CtlCommand(const TParams& params) {
  std::string socket = GetOption(params, "--socket", "");
  std::string token_file = GetOption(params, "--token-file", "");
  const std::string config = GetOption(params, "--config", "");
  // The configuration only fills in what --socket and --token-file left empty. It is loaded
  // whenever --config is given, so a file that does not load ends the command even if both options
  // are present.
  if (!config.empty()) {
    std::string error;
    const std::unique_ptr<TSupConfig> conf = LoadConfig(config, error);
    if (!conf) {
      PrintFlushed(stderr, error + "\n");
      return 1;
    }
    if (socket.empty()) socket = conf->ControlSocket;
    if (token_file.empty()) token_file = conf->StateDir + "/token";
  }
  if (socket.empty() || token_file.empty()) {
    PrintFlushed(stderr, "ctl needs --config FILE (or --socket and --token-file)\n");
    return 2;
  }
  std::string token;
  try {
    token = TrimControls(ReadFileIfPresent(token_file));
  } catch (const std::exception& e) {
    PrintFlushed(stderr, "cannot read the token file " + token_file + ": " + e.what() + "\n");
    return 1;
  }
  std::string op = PositionalArg(params, 1);
  // Operations may be typed with hyphens; the request carries underscores. The name is left as
  // typed, since a hyphen there can be part of it.
  for (char& c : op) {
    if (c == '-') c = '_';
  }
  const std::string name = PositionalArg(params, 2);
  if (op.empty()) {
    PrintFlushed(stderr, "ctl needs an operation\n");
    return 2;
  }
  const std::string lines_text = GetOption(params, "--lines", "");
  // This value is sent with every operation and stays at 50 unless the parse below stores another
  // number.
  int lines = 50;
  ParseDecimalTo(lines_text, lines);
  const TSupCtlResult answer = CtlRequest({.socket_path = socket,
                                           .token = token,
                                           .op = op,
                                           .name = name,
                                           .lines = lines,
                                           .sig = GetOption(params, "--sig", ""),
                                           .scope = GetOption(params, "--scope", "")});
  const std::string& reply = answer.reply;
  if (!answer.ok) {
    PrintFlushed(stderr, reply + "\n");
    return 1;
  }
  if (op == "status") {
    const std::string tables = StatusTables(reply);
    PrintFlushed(stdout, tables);
    Json parsed;
    return ParseReply(reply, parsed) ? 0 : 1;
  }
  Json parsed;
  const bool parsed_ok = ParseReply(reply, parsed);
  if (op == "logs") {
    if (parsed_ok && IsTrue(parsed, "ok")) {
      // The log text is printed without an added newline, because it is content and not a message.
      PrintFlushed(stdout, Str(parsed, "text"));
      return 0;
    }
    const Json* error = parsed_ok ? JsonMember(parsed, "error") : nullptr;
    PrintFlushed(stderr, (error && error->is_string() ? error->get<std::string>() : std::string("?")) + "\n");
    return 1;
  }
  PrintFlushed(stdout, reply + "\n");
  // The reply has been printed either way, so a script tells success from refusal by this code: 0
  // needs a JSON object whose "ok" is true.
  return parsed_ok && IsTrue(parsed, "ok") ? 0 : 1;
}
