#include "core/vlm_events.hpp"

#include "common/clock.hpp"
#include "common/json_escape.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

const char kSecretMark[] = "[secret]";
const size_t kMinSecretBytes = 6;

unsigned RandomByte() {
  unsigned char byte = 0;
  if (getrandom(&byte, 1, GRND_NONBLOCK) == 1) return byte;
  return static_cast<unsigned>(random()) & 0xFF;
}

// Round to nearest, ties to even (the default floating-point rounding mode),
// as nearbyint does: adding 2^52 to a smaller magnitude drops its fraction.
// Done here so that the engine needs no maths library at start.
double RoundToDecimals(double value, double scale) {
  double scaled = value * scale;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9007199254740992.0) return value;
  const double whole_from = 4503599627370496.0;
  const double size = std::fabs(scaled);
  return std::copysign(size < whole_from ? (size + whole_from) - whole_from : size, scaled) / scale;
}

double UsageNumber(double value, double scale) {
  if (std::fabs(value) < 1e-9) return 0.0;
  return RoundToDecimals(value, scale);
}

void ReplaceAll(std::string& text, const std::string& what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text.swap(out);
}

void AppendJsonString(std::string& out, std::string_view text) {
  if (!IsValidUtf8(text)) {
    out += WriteJsonString(text);
    return;
  }
  out += '"';
  AppendJsonEscaped(out, text, {.upper_hex = true});
  out += '"';
}

}  // namespace

std::string NewRunId() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char tail[16];
  snprintf(tail, sizeof tail, "-%04X%02X", static_cast<unsigned>(getpid()) & 0xFFFF, RandomByte());
  return std::string(stamp) + tail;
}

TEventEmitter::TEventEmitter(std::string run_id, TEventSink sink)
    : run_id_(std::move(run_id)),
      run_id_json_(WriteJsonString(run_id_)),
      sink_(std::move(sink)),
      start_ms_(MonotonicMs()) {}

void TEventEmitter::AddSecret(const std::string& value) {
  if (value.size() >= kMinSecretBytes) secrets_.push_back(value);
}

std::string TEventEmitter::Redact(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) ReplaceAll(out, secret, kSecretMark);
  return out;
}

std::string TEventEmitter::Clean(std::string_view text) const {
  std::string storage;
  return std::string(CleanView(text, storage));
}

// Copies only when a secret is found or a byte needs repair.
std::string_view TEventEmitter::CleanView(std::string_view text, std::string& storage) const {
  bool has_secret = false;
  for (const std::string& secret : secrets_) {
    if (text.find(secret) != std::string_view::npos) {
      has_secret = true;
      break;
    }
  }
  if (has_secret) {
    storage = Redact(text);
    text = storage;
  }
  if (!IsValidUtf8(text)) {
    storage = SanitizeUtf8(text);
    text = storage;
  }
  return text;
}

void TEventEmitter::Emit(const std::string& type, Json members) {
  std::string tail;
  if (members.is_object()) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      const std::string& name = it.key();
      if (name == "type" || name == "run_id" || name == "seq" || name == "t") {
        EmitOverriding(type, std::move(members));
        return;
      }
      tail += ',';
      tail += WriteJsonString(name);
      tail += ':';
      tail += WriteJson(it.value(), TJsonForm::jfCompact);
    }
  }
  EmitLine(type, tail);
}

// Members named like the fixed ones replace them in place, as in a JSON object.
void TEventEmitter::EmitOverriding(const std::string& type, Json members) {
  ++seq_;
  Json line = Json::object();
  line["type"] = type;
  line["run_id"] = run_id_;
  line["seq"] = seq_;
  line["t"] = MonotonicMs() - start_ms_;
  for (auto& [name, value] : members.items()) line[name] = std::move(value);
  if (sink_) sink_(WriteJson(line, TJsonForm::jfCompact));
}

// Writes the fixed members into the line buffer, without the closing brace.
// The buffer keeps its capacity from one event to the next.
std::string& TEventEmitter::BeginLine(const std::string& type) {
  ++seq_;
  line_.clear();
  line_ += "{\"type\":";
  AppendJsonString(line_, type);
  line_ += ",\"run_id\":";
  line_ += run_id_json_;
  line_ += ",\"seq\":";
  line_ += std::to_string(seq_);
  line_ += ",\"t\":";
  line_ += std::to_string(MonotonicMs() - start_ms_);
  return line_;
}

void TEventEmitter::EndLine() {
  line_ += '}';
  if (sink_) sink_(line_);
}

// Text events dominate a run's output; their line is written without building
// a JSON object first.
void TEventEmitter::EmitLine(const std::string& type, std::string_view members_text) {
  BeginLine(type) += members_text;
  EndLine();
}

void TEventEmitter::Start(const std::string& adapter, const std::string& model, const std::string& session_id) {
  Emit("start", Json{{"adapter", adapter}, {"model", model}, {"session_id", session_id}});
}

void TEventEmitter::Text(std::string_view delta) {
  std::string repaired;
  const std::string_view text = CleanView(delta, repaired);
  std::string& line = BeginLine("text");
  line += ",\"delta\":\"";
  AppendJsonEscaped(line, text, {.upper_hex = true});
  line += '"';
  EndLine();
}

void TEventEmitter::ToolCall(const std::string& name, const Json* args) {
  Emit("tool_call", Json{{"name", name}, {"args", args ? *args : Json::object()}});
}

void TEventEmitter::ToolResult(const std::string& name, bool ok, std::string_view summary) {
  Emit("tool_result", Json{{"name", name}, {"ok", ok}, {"summary", Clean(summary)}});
}

void TEventEmitter::FileChange(const std::string& path, std::string_view diff) {
  Emit("file_change", Json{{"path", path}, {"diff", SanitizeUtf8(diff)}});
}

void TEventEmitter::Progress(const std::string& stage, double percent) {
  Emit("progress", Json{{"stage", stage}, {"percent", RoundToDecimals(percent, 1e2)}});
}

void TEventEmitter::Usage(int64_t input_tokens, int64_t output_tokens, double cost, double seconds) {
  Emit("usage", Json{{"input_tokens", input_tokens},
                     {"output_tokens", output_tokens},
                     {"cost", UsageNumber(cost, 1e6)},
                     {"seconds", UsageNumber(seconds, 1e3)}});
}

void TEventEmitter::Log(const std::string& level, std::string_view message) {
  Emit("log", Json{{"level", level}, {"message", Clean(message)}});
}

void TEventEmitter::Error(const std::string& code, std::string_view message, bool retryable) {
  Emit("error", Json{{"code", code}, {"message", Clean(message)}, {"retryable", retryable}});
}

void TEventEmitter::Done(int32_t exit_code, const std::string& session_id) {
  Emit("done", Json{{"exit_code", exit_code}, {"session_id", session_id}});
}
