/*
 * Renders the history of a chat as text for an agent to read or as a JSON array of messages. One
 * path takes row ids, fetches those rows and renders them. The lenient path reads the chat file as
 * plain text, picks out roles and texts by their layout, and keeps the last turns by FirstKept.
 * Both transcripts end with the same line and clip long turns through ClipText, while the message
 * arrays carry the full texts.
 */
#include "tools/vlm_transcript.hpp"

#include "common/utf8.hpp"
#include "tools/vlm_chatindex.hpp"
#include "tools/vlm_text.hpp"

#include <algorithm>

namespace {

constexpr char kInlineHeader[] =
    "[Transcript of THIS chat so far -- the AI Velmora chat the user is typing in. You are one "
    "of its agents. When the user says \"this chat\", \"earlier\", \"before\", \"we\", they mean "
    "this transcript, not your own CLI session. Only the exchanges relevant to the new message "
    "are shown; gaps are omitted turns.]\n";
constexpr char kLenientHeader[] =
    "[Transcript of THIS chat so far -- the AI Velmora chat the user is typing in. You are one "
    "of its agents. When the user says \"this chat\", \"earlier\", \"before\", \"we\", they mean "
    "this transcript, not your own CLI session.]\n";
constexpr char kEndLine[] = "[End of transcript. The new user message follows.]\n\n";
constexpr size_t kClipLimit = 1500;

std::string ClipText(const std::string& text) {
  // Limit and cut both count code points, so a clipped text never ends inside a character. A text
  // of exactly 1500 is left whole.
  if (Utf8CharCount(text) <= kClipLimit) return text;
  return Utf8Head(text, kClipLimit) + "... [truncated]";
}

}  // namespace

std::string QuoteJson(std::string_view text) { return "\"" + EscapeJsonBytes(text, false, true) + "\""; }
std::string QuoteJsonKeepDel(std::string_view text) { return "\"" + EscapeJsonBytes(text, false, false) + "\""; }

std::string CapitaliseAgent(const std::string& agent) {
  if (agent.empty()) return "";
  // A byte from 128 up belongs to a multi-byte character, which the one-byte change below cannot
  // capitalise, so the name is refused. Digits and other ASCII characters pass unchanged.
  if (static_cast<unsigned char>(agent[0]) >= 128) {
    RefuseHistory("an agent name that does not start with an ASCII letter");
  }
  std::string out = agent;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// A user row is labelled "User" even if it names an agent. For other roles the agent "alpha" gives
// "Alpha", and a missing name gives "Agent".
std::string SpeakerLabel(const TRow& row) {
  if (row.role == "user") return "User";
  if (!row.agent.empty()) return CapitaliseAgent(row.agent);
  return "Agent";
}

std::string RenderTranscript(const std::string& chat_path, const TIdArr& ids) {
  if (ids.empty()) return "";
  std::string out = kInlineHeader;
  for (const TRow& row : FetchRows(chat_path, ids)) {
    // The two-character sequence \n is turned into real line feeds first. Stripping before that
    // would miss those at the end, and blank lines would pile up between turns.
    const std::string body = StripTrailingLineFeeds(ReplaceAllText(row.text, "\\n", "\n"));
    out += "#" + std::to_string(row.id) + " " + SpeakerLabel(row) + ": " + ClipText(body) + "\n\n";
  }
  return out + kEndLine;
}

// Shows the two highest ids in full and lists the rest by number, with a command to read them. Ids
// 3, 5, 9 and 12 give a transcript of 9 and 12 and a pointer to 3 and 5. The split relies on
// SortIds putting the ids in ascending order.
std::string RenderPointer(const std::string& chat_path, const TIdArr& ids) {
  TIdArr sorted = ids;
  SortIds(sorted);
  // The test for two or more keeps the unsigned subtraction from wrapping: one id gives no older
  // ones and is shown in full.
  const size_t older_count = sorted.size() >= 2 ? sorted.size() - 2 : 0;
  const TIdArr older(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(older_count));
  const TIdArr recent(sorted.begin() + static_cast<std::ptrdiff_t>(older_count), sorted.end());
  std::string out = recent.empty() ? "" : RenderTranscript(chat_path, recent);
  if (older.empty()) return out;
  const std::string list = JoinIds(older);
  out +=
      "[Earlier turns of this chat that look relevant to the new message (by keyword index): "
      "exchange ids " +
      list + ". The full transcript is the JSON file " + chat_path +
      " -- .exchanges[] items carry id, role, agent, text. Read only those turns, and only if "
      "the new message depends on them:\n";
  // The program binds each exchange's id to $i before testing the list, because inside any() the
  // dot stands for a list element. The path is quoted for the shell, so one with spaces or quotes
  // stays a single argument.
  out += "  jq -c '.exchanges[] | select(.id as $i | [" + list + "] | any(. == $i)) | {id, role, text}' " +
         ShellSingleQuote(chat_path) + "\n";
  return out + "]\n\n";
}

std::string RenderMessages(const std::string& chat_path, const TIdArr& ids) {
  if (ids.empty()) return "[]\n";
  const TRows rows = FetchRows(chat_path, ids);
  // Ids that match no row give an empty string, not an empty array, so the caller can tell this
  // from having no ids.
  if (rows.empty()) return "";
  std::string out = "[";
  bool first = true;
  for (const TRow& row : rows) {
    const std::string content = ReplaceAllText(row.text, "\\n", "\n");
    // Skipped before the comma is added, so an empty turn leaves no stray separator. If all rows
    // are empty the result is still a valid empty array.
    if (content.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += "{\"role\":" + QuoteJson(row.role == "user" ? "user" : "assistant") + ",\"content\":" + QuoteJson(content) +
           "}";
  }
  return out + "]\n";
}

// ---- lenient transcript: line by line

namespace {

bool StartsAfterBlanks(std::string_view line, char c) {
  size_t i = 0;
  while (i < line.size() && IsBlankByte(line[i])) ++i;
  return i < line.size() && line[i] == c;
}

// The brace must stand at column 0, 2 or 4. One indented by six or more spaces belongs to
// something nested inside a turn and is not counted.
bool OpensTurn(std::string_view line) {
  return line.rfind("{", 0) == 0 || line.rfind("  {", 0) == 0 || line.rfind("    {", 0) == 0;
}

// Takes the quoted value after the last occurrence of the key that has a quote behind it, so
// `"role": "user",` gives user. The value ends at the next quote and escapes are not decoded.
// Without such a key the result is the part of the line before its first quote.
std::string LineStringValue(std::string_view line, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  // Stops once a match at offset 0 has been tried: at - 1 would wrap round and the search would
  // start again from the end of the line.
  for (size_t at = line.rfind(quoted); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : line.rfind(quoted, at - 1)) {
    const size_t open = line.find('"', at + quoted.size());
    if (open == std::string_view::npos) continue;
    const size_t close = line.find('"', open + 1);
    return std::string(
        line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  }
  return std::string(line.substr(0, line.find('"')));
}

// Unlike LineStringValue, runs to the last quote of the line, so quotes inside the text survive:
// `"text": "say \"hi\"",` gives say \"hi\" with its backslashes. Escaped line feeds and tabs
// become spaces. When no closing quote is found, the value runs to the end of the line.
std::string LineTextValue(std::string_view line) {
  static constexpr std::string_view kKey = "\"text\"";
  const size_t last_quote = line.rfind('"');
  size_t start = 0;
  for (size_t at = line.rfind(kKey); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : line.rfind(kKey, at - 1)) {
    // This test ensures that the find below succeeds; a failed find plus one would wrap to 0 and
    // return the key as part of the text.
    if (last_quote != std::string_view::npos && last_quote >= at + kKey.size()) {
      start = line.find('"', at + kKey.size()) + 1;
      break;
    }
  }
  // The closing quote: followed only by an optional comma, then tabs and spaces.
  size_t end = line.size();
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end > start && line[end - 1] == ',') --end;
  const bool closed = end > start && line[end - 1] == '"';
  const std::string value(line.substr(start, closed ? end - 1 - start : std::string_view::npos));
  return ReplaceAllText(ReplaceAllText(value, "\\n", " "), "\\t", " ");
}

struct TLenientTurn {
  std::string role, text, agent, model;
};

std::string ReadUtf8ChatText(const std::string& chat_path, bool& exists) {
  std::string text;
  exists = TryReadFileText(chat_path, text);
  if (exists && !IsValidUtf8(text)) RefuseHistory("chat file is not valid UTF-8");
  return text;
}

// Expects the file laid out with one member per line. A line with "exchanges" and "[" starts the
// list, an opening brace starts a turn, key lines fill it in, and a line beginning with "}" stores
// it unless it has no role. A line beginning with "]" ends the list.
std::vector<TLenientTurn> LenientTurns(const std::string& text) {
  std::vector<TLenientTurn> turns;
  bool in_exchanges = false;
  int depth = 0;
  TLenientTurn turn;
  for (const std::string& line : SplitByText("\n", text)) {
    if (line.find("\"exchanges\"") != std::string::npos && line.find('[') != std::string::npos) {
      in_exchanges = true;
      continue;
    }
    if (!in_exchanges) continue;
    if (OpensTurn(line)) {
      ++depth;
      // Starts from empty fields, so a turn without an agent or model does not inherit those of
      // the turn before.
      turn = TLenientTurn{};
    }
    if (depth == 1) {
      if (line.find("\"role\"") != std::string::npos) turn.role = LineStringValue(line, "role");
      if (line.find("\"agent\"") != std::string::npos) turn.agent = LineStringValue(line, "agent");
      // A null has no quoted value, and LineStringValue would return the indentation before the
      // key as the model name.
      if (line.find("\"model\"") != std::string::npos && line.find("null") == std::string::npos) {
        turn.model = LineStringValue(line, "model");
      }
      if (line.find("\"text\"") != std::string::npos) turn.text = LineTextValue(line);
      if (StartsAfterBlanks(line, '}')) {
        --depth;
        if (!turn.role.empty()) turns.push_back(turn);
      }
    }
    if (StartsAfterBlanks(line, ']')) in_exchanges = false;
  }
  return turns;
}

size_t FirstKept(size_t count, int history_size) {
  // An exchange counts as two turns: with 7 turns and a history of 2, 4 are kept and the first is
  // index 3. Zero or a negative size keeps none. Widening before the multiplication avoids int
  // overflow.
  const size_t keep = 2 * static_cast<size_t>(std::max(history_size, 0));
  return count > keep ? count - keep : 0;
}

}  // namespace

std::string LenientTranscript(const std::string& chat_path, int history_size) {
  bool exists = false;
  const std::string text = ReadUtf8ChatText(chat_path, exists);
  if (!exists) return "";
  const std::vector<TLenientTurn> turns = LenientTurns(text);
  if (turns.empty()) return "";
  std::string out = kLenientHeader;
  for (size_t i = FirstKept(turns.size(), history_size); i < turns.size(); ++i) {
    const TLenientTurn& t = turns[i];
    std::string label = t.role == "user" ? "User" : CapitaliseAgent(t.agent);
    if (t.role != "user" && !t.model.empty()) label += " (" + t.model + ")";
    out += label + ": " + ClipText(t.text) + "\n\n";
  }
  return out + kEndLine;
}

// ---- lenient messages: a scan for role and text strings
//
// The scan remembers the first acceptable text value at or after a position
// and the first string end at or after a position. Both only move forward,
// so a hostile file costs time linear in its size.

namespace {

bool IsSpaceByte(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Pairs a "role" string with the next "text" string after it, whatever the nesting between them.
// The strings come out still escaped, and roles and texts stay the same length, so equal indexes
// belong together.
class TMessageScan {
 public:
  explicit TMessageScan(std::string_view text) : s_(text) {}

  void Run(std::vector<std::string>& roles, std::vector<std::string>& texts) {
    size_t pos = 0;
    for (size_t at = s_.find(kRole); at != npos; at = s_.find(kRole, pos)) {
      size_t role_end = 0;
      std::string role;
      TValue value;
      if (ReadRole(at, role, role_end) && FindText(role_end + 1, value)) {
        roles.push_back(role);
        texts.emplace_back(s_.substr(value.start, value.end - value.start));
        // Continuing behind the text keeps the word "role" inside a message from being taken for a
        // key. After a failed match the scan moves on by a single byte.
        pos = value.resume;
      } else {
        pos = at + 1;
      }
    }
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  static constexpr std::string_view kRole = "\"role\"";
  static constexpr std::string_view kText = "\"text\"";

  struct TValue {
    size_t start = 0, end = 0, resume = 0;  // end: the closing quote
    bool found = false;
  };

  size_t SkipSpaces(size_t p) const {
    while (p < s_.size() && IsSpaceByte(s_[p])) ++p;
    return p;
  }

  // After `key`: spaces, ":", spaces, a quote; the position after the quote.
  bool ValueStart(size_t key_end, size_t& start) const {
    size_t p = SkipSpaces(key_end);
    if (p >= s_.size() || s_[p] != ':') return false;
    p = SkipSpaces(p + 1);
    if (p >= s_.size() || s_[p] != '"') return false;
    start = p + 1;
    return true;
  }

  bool ReadRole(size_t at, std::string& role, size_t& role_end) const {
    size_t start = 0;
    if (!ValueStart(at + kRole.size(), start)) return false;
    role_end = s_.find('"', start);
    if (role_end == npos || role_end == start) return false;
    role = std::string(s_.substr(start, role_end - start));
    return true;
  }

  // Whether the quote at q ends a string; `resume` is where scanning goes on.
  bool IsStringEnd(size_t q, size_t& resume) const {
    // A quote counts as the end when "}" follows, or a comma and then "}" or another key with its
    // colon. In `"a "b" c", "agent": ` the quotes around b are passed over and the one after c
    // ends the string.
    size_t p = SkipSpaces(q + 1);
    if (p < s_.size() && s_[p] == '}') {
      resume = p + 1;
      return true;
    }
    if (p >= s_.size() || s_[p] != ',') return false;
    p = SkipSpaces(p + 1);
    if (p < s_.size() && s_[p] == '"') {
      // Only lower-case letters and underscores form a key here, and at least one is needed.
      size_t k = p + 1;
      while (k < s_.size() && ((s_[k] >= 'a' && s_[k] <= 'z') || s_[k] == '_')) ++k;
      if (k > p + 1 && k < s_.size() && s_[k] == '"') {
        const size_t colon = SkipSpaces(k + 1);
        if (colon < s_.size() && s_[colon] == ':') {
          resume = colon + 1;
          return true;
        }
      }
      return false;
    }
    if (p < s_.size() && s_[p] == '}') {
      resume = p + 1;
      return true;
    }
    return false;
  }

  // First quote at or after `from` that ends a string.
  bool StringEnd(size_t from, size_t& end, size_t& resume) {
    // The remembered end still holds if its search began no later than `from` and it lies at or
    // after `from`, or if there was none. A search from 10 that found 40 also answers for 25, but
    // 41 needs a new one.
    if (!(end_known_ && end_from_ <= from && (end_at_ == npos || end_at_ >= from))) {
      end_from_ = from;
      end_at_ = npos;
      for (size_t q = s_.find('"', from); q != npos; q = s_.find('"', q + 1)) {
        if (IsStringEnd(q, end_resume_)) {
          end_at_ = q;
          break;
        }
      }
      end_known_ = true;
    }
    end = end_at_;
    resume = end_resume_;
    return end_at_ != npos;
  }

  // First "text" occurrence at or after `from` with a value and a string end.
  bool FindText(size_t from, TValue& value) {
    // The same reuse as in StringEnd, measured by the position of the key. Once nothing was found,
    // later starts get the same answer without a scan.
    if (text_known_ && text_from_ <= from && (!text_.found || text_at_ >= from)) {
      value = text_;
      return text_.found;
    }
    text_from_ = from;
    text_ = TValue{};
    for (size_t at = s_.find(kText, from); at != npos; at = s_.find(kText, at + 1)) {
      size_t start = 0, end = 0, resume = 0;
      if (ValueStart(at + kText.size(), start) && StringEnd(start, end, resume)) {
        text_ = TValue{start, end, resume, true};
        text_at_ = at;
        break;
      }
    }
    text_known_ = true;
    value = text_;
    return text_.found;
  }

  std::string_view s_;
  bool end_known_ = false, text_known_ = false;
  size_t end_from_ = 0, end_at_ = npos, end_resume_ = 0;
  size_t text_from_ = 0, text_at_ = 0;
  TValue text_;
};

std::string DecodeLenient(const std::string& raw) {
  std::string t = ReplaceAllText(raw, "\\n", "\n");
  t = ReplaceAllText(t, "\\t", "\t");
  t = ReplaceAllText(t, "\\r", "\r");
  t = ReplaceAllText(t, "\\\"", "\"");
  return ReplaceAllText(t, "\\\\", "\\");
}

// True for the empty string too. The set differs from IsBlankByte: NUL counts as blank here, form
// feed and 0x85 do not.
bool IsEmptyish(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; });
}

}  // namespace

std::string LenientMessages(const std::string& chat_path, int history_size) {
  bool exists = false;
  const std::string text = ReadUtf8ChatText(chat_path, exists);
  if (!exists) return "[]\n";
  if (text.size() > kLenientMessagesLimit) RefuseHistory("chat file too large for the lenient reader");
  std::vector<std::string> roles, raw;
  TMessageScan(text).Run(roles, raw);
  std::vector<std::pair<std::string, std::string>> turns;
  for (size_t i = 0; i < roles.size(); ++i) {
    std::string decoded = DecodeLenient(raw[i]);
    // Blank turns are dropped before the window is measured, so they do not use up places in the
    // history.
    if (!IsEmptyish(decoded)) turns.emplace_back(roles[i], std::move(decoded));
  }
  std::string out = "[";
  for (size_t i = FirstKept(turns.size(), history_size); i < turns.size(); ++i) {
    if (out.size() > 1) out += ", ";
    out += "{\"role\": " + QuoteJsonKeepDel(turns[i].first == "user" ? "user" : "assistant") +
           ", \"content\": " + QuoteJsonKeepDel(turns[i].second) + "}";
  }
  return out + "]\n";
}
