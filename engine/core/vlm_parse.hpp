// Stream parsers for agent output: each turns the output lines of one run into
// events on an emitter and gathers what the agent reported about the run
// (session id, token counts, cost, failure). The runner makes one per run with
// MakeParser, feeds it every standard-output line of a process (or response
// line of an HTTP stream) without its line break, calls Finish once when the
// run ends and then reads the fields.
// The emitter must outlive the parser. A line the parser does not expect
// never stops the run: it becomes a "raw" or "info" log event, or is ignored.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_events.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TParser {
 public:
  explicit TParser(TEventEmitter& emitter) : emitter_(emitter) {}
  virtual ~TParser() = default;
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  virtual void Feed(std::string_view line) = 0;
  virtual void Finish() {}

  // Reported by the agent; later reports replace earlier ones.
  std::string session_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0;
  bool failed = false;
  std::string error;  // the agent's failure text when `failed`

 protected:
  TEventEmitter& emitter_;
};

// Every line is text: one text event with the line and a line feed.
class TPlainParser : public TParser {
 public:
  using TParser::TParser;
  void Feed(std::string_view line) override;
};

// Stream-JSON of the claude command-line tool. Text that arrived as stream
// deltas is not emitted again when the full assistant message follows.
class TClaudeStreamParser : public TParser {
 public:
  using TParser::TParser;
  void Feed(std::string_view line) override;

 private:
  void EmitContentBlocks(const Json& content);
  bool streamed_ = false;
};

// Ollama's newline-delimited JSON (generate and chat answers).
class TOllamaParser : public TParser {
 public:
  using TParser::TParser;
  void Feed(std::string_view line) override;
};

// OpenAI-style server-sent events ("data: {...}" lines, "[DONE]" at the end).
class TOpenAiSseParser : public TParser {
 public:
  using TParser::TParser;
  void Feed(std::string_view line) override;
};

// Any JSON-lines format whose objects carry their text under one member name.
class TJsonlGenericParser : public TParser {
 public:
  TJsonlGenericParser(TEventEmitter& emitter, std::string text_key)
      : TParser(emitter), text_key_(std::move(text_key)) {}
  void Feed(std::string_view line) override;

 private:
  std::string text_key_;
  std::string text_;  // the last line's text; kept for its capacity
};

// "claude_stream_json", "ollama_ndjson", "openai_sse", "jsonl_generic" (its
// member name from the definition's string `text_key`, default "text"); any
// other name gives the plain parser.
std::unique_ptr<TParser> MakeParser(const std::string& name, TEventEmitter& emitter, const Json& definition);

// The line as a JSON object. Blank lines give nothing silently; a line that
// is not a JSON object gives nothing and a "raw" log event with the line.
std::optional<Json> ParseJsonLine(std::string_view line, TEventEmitter& emitter);
