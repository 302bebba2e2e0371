// Transcript renderers of the history command's build: the inline transcript,
// the pointer hint with its jq line and the JSON messages array, all from
// index rows; and the two lenient readers that take the last turns straight
// from a chat file's text (no JSON parser) when the index has nothing.
// Raise EHistRefuse for an agent name they cannot label and for chat files
// that are not UTF-8 (or too large for LenientMessages). Nothing here writes.
#pragma once

#include "tools/vlm_chatfile.hpp"

#include <string>
#include <string_view>

std::string RenderTranscript(const std::string& chat_path, const TIdArr& ids);
std::string RenderPointer(const std::string& chat_path, const TIdArr& ids);
std::string RenderMessages(const std::string& chat_path, const TIdArr& ids);

// The last 2 x history_size turns of the chat file.
std::string LenientTranscript(const std::string& chat_path, int history_size);
std::string LenientMessages(const std::string& chat_path, int history_size);

std::string SpeakerLabel(const TRow& row);
std::string CapitaliseAgent(const std::string& agent);

// JSON string literals: controls and DEL as \u00xx (QuoteJsonKeepDel keeps
// DEL), other bytes unchanged.
std::string QuoteJson(std::string_view text);
std::string QuoteJsonKeepDel(std::string_view text);

// Longest file LenientMessages reads.
inline constexpr size_t kLenientMessagesLimit = 1048576;
