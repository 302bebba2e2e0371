/*
 * Turns the command line into typed values and option records. The Fill routines build on a few
 * look-ups: Opt treats an empty value as absent, IntOption falls back to the default on a bad
 * number, and BesideProgram places folders relative to the program. Because these look-ups pass
 * over mistakes silently, CheckRunParams is a separate strict pass for the parameters of run and
 * record, and it names the first wrong one.
 */
#include "core/vlm_options.hpp"

#include "common/file_util.hpp"
#include "common/json_file.hpp"
#include "common/text_util.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>

namespace {

constexpr int32_t kDefaultServiceOutputKB = 65536;

struct TRunOptionName {
  const char* name;
  bool numeric;
};

// Every option of run and record; --adapters is the adapter folder's.
const TRunOptionName kRunOptions[] = {
    {"--prompt", false}, {"--prompt-file", false},  {"--messages-file", false}, {"--system", false},
    {"--model", false},  {"--session", false},      {"--cwd", false},           {"--tier", false},
    {"--timeout", true}, {"--max-output-kb", true}, {"--env", false},           {"--record", false},
    {"--replay", false}, {"--adapters", false},
};

// An option given with an empty value counts as absent.
std::string Opt(const TParams& params, const char* name, const std::string& def = "") {
  std::string value = GetOption(params, name, "");
  return value.empty() ? def : value;
}

// The path is tidied as text only, without a look at the disk: with the program in /opt/x/bin,
// "../state" gives /opt/x/state.
std::string BesideProgram(const char* rel) {
  return std::filesystem::path(ProgramDir() + "/" + rel).lexically_normal().string();
}

// Reads the digits in base 8: "660" goes 6, 54, 432, which is 0660. At most ten digits keep the
// value below 2^30, so the int32_t cannot overflow. A character outside 0 to 7 gives the default.
int32_t OctalOption(const TParams& params, const char* name, int32_t def) {
  const std::string text = Opt(params, name, "600");
  if (text.empty() || text.size() > 10) return def;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return def;
    value = value * 8 + (c - '0');
  }
  return value;
}

// An empty text yields one empty part, which is why FillServiceOptions splits only a non-empty
// list.
std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string::npos ? colon : colon - from));
    if (colon == std::string::npos) return parts;
    from = colon + 1;
  }
}

// Every `name VALUE` pair among parameters 2 .. last, in order.
std::vector<std::string> AllOptionValues(const TParams& params, const std::string& name) {
  std::vector<std::string> values;
  for (size_t i = 2; i + 1 < params.size(); ++i) {
    // Stepping over the value keeps it from being read as a name: in `--env --env A=1` the second
    // --env is the value of the first.
    if (params[i] == name) values.push_back(params[++i]);
  }
  return values;
}

bool Complain(std::string& complaint, const char* text) {
  complaint = text;
  return false;
}

}  // namespace

void ReportMessage(std::string_view prefix, const std::string& message) {
  if (message.empty()) return;
  std::cerr << std::string(prefix) + message + "\n";
}

std::string Param(const TParams& params, size_t index) { return index < params.size() ? params[index] : std::string(); }

int64_t Int64Option(const TParams& params, const std::string& name, int64_t def) {
  int64_t value;
  return ParseDecimalTo(GetOption(params, name, ""), value) ? value : def;
}

int32_t IntOption(const TParams& params, const std::string& name, int32_t def) {
  int64_t value;
  if (!ParseDecimalTo(GetOption(params, name, ""), value)) return def;
  // Checked in 64 bits before the cast: 2147483648 gives the default, not a wrapped negative
  // number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return def;
  }
  return static_cast<int32_t>(value);
}

bool FillServiceOptions(const TParams& p, TServiceOptions& o, std::string& complaint) {
  o = TServiceOptions{};
  o.socket = Opt(p, "--socket");
  o.state = Opt(p, "--state", BesideProgram("../state"));
  o.token_file = Opt(p, "--token-file");
  o.adapters_dir = AdapterDirectory(p);
  o.socket_mode = OctalOption(p, "--socket-mode", 0600);
  o.group = Opt(p, "--socket-group");
  const std::string roots = Opt(p, "--allowed-roots");
  if (!roots.empty()) o.allowed_roots = SplitAtColons(roots);
  o.max_runs = IntOption(p, "--max-runs", 16);
  // Multiplied in 64 bits because 2048 MB is 2147483648 bytes, one more than int32_t holds; the
  // clamp then makes it 2147483647.
  const int64_t bytes = int64_t{IntOption(p, "--max-request-mb", 32)} * 1048576;
  o.max_request_bytes = static_cast<int32_t>(
      std::clamp<int64_t>(bytes, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  o.read_timeout_ms = IntOption(p, "--read-timeout-ms", 5000);
  o.max_output_kb = std::max(IntOption(p, "--max-output-kb", kDefaultServiceOutputKB), 1);
  if (o.socket.empty()) return Complain(complaint, "serve needs --socket PATH");
  return true;
}

TRunOptions FillRunOptions(const TParams& p, bool record_mode) {
  TRunOptions o;
  o.adapter_id = Param(p, 2);
  TRunRequest& r = o.request;
  r.prompt = Opt(p, "--prompt");
  const std::string prompt_file = Opt(p, "--prompt-file");
  // A named file wins over --prompt, even when the file is empty.
  if (!prompt_file.empty()) r.prompt = ReadTextFileOrThrow(prompt_file);
  r.system = Opt(p, "--system");
  const std::string messages_file = Opt(p, "--messages-file");
  if (!messages_file.empty()) r.messages = ReadTextFileOrThrow(messages_file);
  r.model = Opt(p, "--model");
  r.session = Opt(p, "--session");
  r.cwd = Opt(p, "--cwd");
  r.tier = Opt(p, "--tier");
  r.timeout_s = IntOption(p, "--timeout", 0);
  r.max_output_kb = IntOption(p, "--max-output-kb", 0);
  o.env = AllOptionValues(p, "--env");
  // In record mode a file name is filled in from the adapter id; a plain run records only when
  // asked.
  o.record_file = Opt(p, "--record", record_mode ? o.adapter_id + ".jsonl" : "");
  o.replay_file = Opt(p, "--replay");
  return o;
}

bool CheckRunParams(const TParams& p, std::string& complaint) {
  // From index 3 on, parameters are taken as pairs of name and value, so a value is never checked
  // as a name: `--prompt --model` is a prompt of "--model".
  for (size_t i = 3; i < p.size(); i += 2) {
    const std::string& name = p[i];
    const auto known = std::find_if(std::begin(kRunOptions), std::end(kRunOptions),
                                    [&](const TRunOptionName& o) { return name == o.name; });
    if (known == std::end(kRunOptions)) {
      complaint = name.rfind("--", 0) == 0 ? "unknown option " + name : "unexpected parameter \"" + name + "\"";
      return false;
    }
    if (i + 1 >= p.size()) {
      complaint = name + " needs a value";
      return false;
    }
    const std::string& value = p[i + 1];
    int64_t number = 0;
    // Stricter than IntOption, which would let a negative number through and quietly turn
    // 2147483648 into the default.
    if (known->numeric && (!ParseDecimalTo(value, number) || number < 0 || number > INT32_MAX)) {
      complaint = name + " needs a whole number of 0 or more, not \"" + value + "\"";
      return false;
    }
  }
  return true;
}

TTestOptions FillTestOptions(const TParams& p) {
  TTestOptions o;
  o.target = Param(p, 2);
  if (o.target.empty()) o.target = "all";
  // Replay is the default, and --live wins when both flags are given.
  o.word = HasFlag(p, "--live") ? "live" : "replay";
  o.verbose = HasFlag(p, "-v");
  o.fixtures = Opt(p, "--fixtures", BesideProgram("../tests"));
  return o;
}

bool ReadRequestFile(const TParams& p, Json& request) {
  const std::string path = Opt(p, "--request-file");
  // The caller's request stays untouched in this case.
  if (path.empty()) return false;
  request = ParseJsonFile(path);
  return true;
}
