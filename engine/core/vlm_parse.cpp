/*
 * Turns agent output into emitter events and run totals, one line at a time. The Claude, Ollama
 * and OpenAI parsers get their object from ParseJsonLine, which deals with unusable lines itself,
 * so they simply return when it yields nothing. From the object they send text to the emitter and
 * store token counts and failures in the public fields. The generic parser tries the scanner first
 * and builds an object only when the scanner is unsure.
 */
#include "core/vlm_parse.hpp"

#include "common/text_util.hpp"
#include "common/utf8.hpp"
#include "core/vlm_json_scan.hpp"

#include <cmath>
#include <limits>

namespace {

constexpr size_t kSummaryBytes = 400;
constexpr size_t kInfoLineBytes = 200;

// Members are taken only with the JSON type a step needs; any other type
// counts as absent.
const Json* ObjectMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* ArrayMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  return m && m->is_array() ? m : nullptr;
}

bool BoolMember(const Json& obj, const char* key, bool def) {
  const Json* m = JsonMember(obj, key);
  return m && m->is_boolean() ? m->get<bool>() : def;
}

double NumberMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

int64_t CountMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  if (!m || !m->is_number()) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  const double d = m->get<double>();
  if (!std::isfinite(d)) return 0;
  // Converting a double outside the int64_t range is undefined, so both ends stop at 9.2e18, just
  // inside 2^63 (about 9.22e18). Between them the fraction is dropped: 12.7 counts as 12.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool Has(const Json& obj, const char* key) { return JsonMember(obj, key) != nullptr; }

std::string ToolResultSummary(const Json& block) {
  const Json* content = JsonMember(block, "content");
  std::string summary;
  // Plain text is kept as it is; other content, such as a list of blocks, is written out as JSON,
  // and missing content gives an empty summary.
  if (content) summary = content->is_string() ? content->get<std::string>() : WriteJson(*content, TJsonForm::jfSpaced);
  if (summary.size() > kSummaryBytes) summary.resize(kSummaryBytes);
  return summary;
}

}  // namespace

std::optional<Json> ParseJsonLine(std::string_view line, TEventEmitter& emitter) {
  if (TrimControlsView(line).empty()) return std::nullopt;
  // A stray invalid byte must not turn a whole agent message into a raw log.
  Json value;
  // Only a line with invalid bytes pays for a cleaned copy; the raw log below still gets the line
  // as it came.
  const bool parsed = IsValidUtf8(line) ? TryParseJson(line, value) : TryParseJson(SanitizeUtf8(line), value);
  if (parsed && value.is_object()) return value;
  emitter.Log("raw", line);
  return std::nullopt;
}

void TPlainParser::Feed(std::string_view line) {
  std::string delta(line);
  delta += '\n';
  emitter_.Text(delta);
}

void TClaudeStreamParser::Feed(std::string_view line) {
  const std::optional<Json> obj = ParseJsonLine(line, emitter_);
  if (!obj) return;
  const std::string type = JsonStr(*obj, "type");
  // Read before the type is examined, since the branches below can return early; the default keeps
  // the earlier id when a line carries none.
  session_id = JsonStr(*obj, "session_id", session_id);

  if (type == "system") {
    const std::string subtype = JsonStr(*obj, "subtype");
    if (subtype == "init") return;
    emitter_.Log(subtype.rfind("hook_", 0) == 0 ? "debug" : "info", "system:" + subtype);
  } else if (type == "stream_event") {
    const Json* event = ObjectMember(*obj, "event");
    if (!event || JsonStr(*event, "type") != "content_block_delta") return;
    const Json* delta = ObjectMember(*event, "delta");
    if (!delta || JsonStr(*delta, "type") != "text_delta") return;
    // Holds back the text blocks of the full message that follows: a delta "Hi" and then an
    // assistant message "Hi" give one text event.
    streamed_ = true;
    emitter_.Text(JsonStr(*delta, "text"));
  } else if (type == "assistant" || type == "user") {
    if (const Json* message = ObjectMember(*obj, "message")) {
      if (const Json* content = ArrayMember(*message, "content")) EmitContentBlocks(*content);
    }
    // Deltas belong to one assistant message; the next one starts unstreamed.
    if (type == "assistant") streamed_ = false;
  } else if (type == "result") {
    // Either sign is enough: is_error true, or a subtype other than "success". A missing subtype
    // counts as success.
    failed = BoolMember(*obj, "is_error", false) || JsonStr(*obj, "subtype", "success") != "success";
    if (failed) {
      const Json* result = JsonMember(*obj, "result");
      const Json* subtype = JsonMember(*obj, "subtype");
      error = result && result->is_string()     ? result->get<std::string>()
              : subtype && subtype->is_string() ? subtype->get<std::string>()
                                                : "error";
    }
    cost = NumberMember(*obj, "total_cost_usd");
    // Without a usage object the earlier counts stay, while a missing cost has just set that field
    // to 0.
    if (const Json* usage = ObjectMember(*obj, "usage")) {
      input_tokens = CountMember(*usage, "input_tokens");
      output_tokens = CountMember(*usage, "output_tokens");
    }
  } else {
    emitter_.Log("info", "unhandled event type: " + type);
  }
}

void TClaudeStreamParser::EmitContentBlocks(const Json& content) {
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    const std::string type = JsonStr(block, "type");
    if (type == "text") {
      // Only text is sent from deltas, so the tool blocks below are emitted whether or not the
      // message was streamed.
      if (!streamed_) emitter_.Text(JsonStr(block, "text"));
    } else if (type == "tool_use") {
      emitter_.ToolCall(JsonStr(block, "name"), JsonMember(block, "input"));
    } else if (type == "tool_result") {
      emitter_.ToolResult(JsonStr(block, "tool_use_id"), !BoolMember(block, "is_error", false),
                          ToolResultSummary(block));
    }
  }
}

void TOllamaParser::Feed(std::string_view line) {
  const std::optional<Json> obj = ParseJsonLine(line, emitter_);
  if (!obj) return;
  if (Has(*obj, "error")) {
    failed = true;
    error = JsonStr(*obj, "error");
    return;
  }
  // Generate answers carry `response`, chat answers a message with `content`; the second is looked
  // at only when the first is empty.
  std::string text = JsonStr(*obj, "response");
  if (text.empty()) {
    if (const Json* message = ObjectMember(*obj, "message")) text = JsonStr(*message, "content");
  }
  if (!text.empty()) emitter_.Text(text);
  // Counts are taken from the done line only, so the lines before it cannot set them to 0.
  if (BoolMember(*obj, "done", false)) {
    input_tokens = CountMember(*obj, "prompt_eval_count");
    output_tokens = CountMember(*obj, "eval_count");
  }
}

void TOpenAiSseParser::Feed(std::string_view line) {
  // In server-sent events a blank line ends an event and a leading colon marks a comment; neither
  // carries data.
  if (line.empty() || line.front() == ':') return;
  if (line.substr(0, 5) != "data:") {
    emitter_.Log("raw", line);
    return;
  }
  const std::string_view payload = TrimControlsView(line.substr(5));
  // The end marker is not a JSON object, so it is caught before ParseJsonLine, which would log it
  // as raw.
  if (payload == "[DONE]") return;
  const std::optional<Json> obj = ParseJsonLine(payload, emitter_);
  if (!obj) return;
  if (const Json* err = JsonMember(*obj, "error")) {
    failed = true;
    error = JsonStr(*err, "message", "error");
    return;
  }
  // front() on an empty array is undefined, hence the test; the usage below is still read from a
  // line with no choices.
  if (const Json* choices = ArrayMember(*obj, "choices"); choices && !choices->empty()) {
    const Json& first = choices->front();
    if (const Json* delta = first.is_object() ? ObjectMember(first, "delta") : nullptr) {
      const std::string content = JsonStr(*delta, "content");
      if (!content.empty()) emitter_.Text(content);
    }
  }
  if (const Json* usage = ObjectMember(*obj, "usage")) {
    input_tokens = CountMember(*usage, "prompt_tokens");
    output_tokens = CountMember(*usage, "completion_tokens");
  }
}

void TJsonlGenericParser::Feed(std::string_view line) {
  TScanResult scanned = TScanResult::srUnsure;
  // The scanner requires valid UTF-8, so a line with a bad byte stays unsure and takes the path
  // that cleans it.
  if (IsValidUtf8(line)) scanned = ScanStringMember(line, text_key_, text_);
  if (scanned == TScanResult::srUnsure) {
    const std::optional<Json> obj = ParseJsonLine(line, emitter_);
    if (!obj) return;
    text_ = JsonStr(*obj, text_key_.c_str());
  } else if (scanned == TScanResult::srAbsent) {
    // text_ lives on between lines; without this the previous line's text could be emitted again.
    text_.clear();
  }
  if (!text_.empty()) {
    emitter_.Text(text_);
  } else {
    // Reached when the text is missing or empty: the start of the line is logged, so it still
    // leaves a trace.
    emitter_.Log("info", line.substr(0, kInfoLineBytes));
  }
}

std::unique_ptr<TParser> MakeParser(const std::string& name, TEventEmitter& emitter, const Json& definition) {
  if (name == "claude_stream_json") return std::make_unique<TClaudeStreamParser>(emitter);
  if (name == "ollama_ndjson") return std::make_unique<TOllamaParser>(emitter);
  if (name == "openai_sse") return std::make_unique<TOpenAiSseParser>(emitter);
  if (name == "jsonl_generic") {
    // The definition is read for this parser alone; the others have fixed member names or none.
    return std::make_unique<TJsonlGenericParser>(emitter, JsonStr(definition, "text_key", "text"));
  }
  return std::make_unique<TPlainParser>(emitter);
}
