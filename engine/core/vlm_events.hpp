// Event stream of one agent run: numbered, time-stamped JSON lines tagged
// with the run id, handed one by one to a sink. The runner, the stream
// parsers, the socket service and the test harness emit through it.
// An emitter is used by one thread; the sink is called synchronously from
// Emit, in event order, and must not call back into the same emitter.
#pragma once

#include "common/json_io.hpp"
#include "common/utf8.hpp"  // SanitizeUtf8, the repair applied to event texts

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Receives one finished event line, without a line feed.
using TEventSink = std::function<void(const std::string& line)>;

// yyyymmdd-hhnnss-PPPPRR: local time, low 16 bits of the pid and a random
// byte, both in upper-case hex; 22 characters.
std::string NewRunId();

class TEventEmitter {
 public:
  // The sink may be empty: lines are then built and dropped, numbers used up.
  TEventEmitter(std::string run_id, TEventSink sink);
  TEventEmitter(const TEventEmitter&) = delete;
  TEventEmitter& operator=(const TEventEmitter&) = delete;

  const std::string& RunId() const { return run_id_; }
  int32_t Seq() const { return seq_; }  // number of the last event emitted
  void SetSink(TEventSink sink) { sink_ = std::move(sink); }

  // Values under 6 bytes are ignored; duplicates are kept.
  void AddSecret(const std::string& value);
  // Every registered secret replaced by "[secret]", in registration order.
  std::string Redact(std::string_view text) const;

  // Builds type, run_id, seq, t and then the members (an object, or null
  // for none) and hands the compact line to the sink.
  void Emit(const std::string& type, Json members = Json());

  void Start(const std::string& adapter, const std::string& model, const std::string& session_id);
  void Text(std::string_view delta);
  // args nullptr: the event carries an empty object.
  void ToolCall(const std::string& name, const Json* args = nullptr);
  void ToolResult(const std::string& name, bool ok, std::string_view summary);
  void FileChange(const std::string& path, std::string_view diff);
  void Progress(const std::string& stage, double percent);
  void Usage(int64_t input_tokens, int64_t output_tokens, double cost, double seconds);
  void Log(const std::string& level, std::string_view message);
  void Error(const std::string& code, std::string_view message, bool retryable);
  void Done(int32_t exit_code, const std::string& session_id);

 private:
  std::string& BeginLine(const std::string& type);
  void EndLine();
  void EmitLine(const std::string& type, std::string_view members_text);
  void EmitOverriding(const std::string& type, Json members);
  std::string Clean(std::string_view text) const;  // redacted, then repaired
  std::string_view CleanView(std::string_view text, std::string& storage) const;

  std::string run_id_;
  std::string run_id_json_;  // run_id_ as a JSON string, written into every event
  TEventSink sink_;
  int32_t seq_ = 0;
  int64_t start_ms_;
  std::vector<std::string> secrets_;
  std::string line_;  // the event being built
};
