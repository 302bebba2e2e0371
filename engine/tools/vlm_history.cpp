/*
 * Runs the history sub-commands over one THistoryRun, in which the handlers gather their output
 * and error text. RunHistory sets up that run and calls Dispatch to pick the handler; HistoryMode
 * feeds it from the command line and prints what comes back. An append treats the chat file as
 * lines of text, inserts the new turns, parses the result to check it, and renames a temporary
 * file into place before the new index rows are added. A refusal raised as EHistRefuse inside a
 * handler ends in RunHistory as code 9 with the output dropped.
 */
#include "tools/vlm_history.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "tools/vlm_chatfile.hpp"
#include "tools/vlm_chatindex.hpp"
#include "tools/vlm_text.hpp"
#include "tools/vlm_transcript.hpp"
#include "tools/vlm_unicat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace {

// An input of exactly this size is still accepted; ReadAllStdin refuses the first block that would
// go beyond it.
constexpr size_t kMaxInputBytes = size_t{64} << 20;

// Compared with lower-cased lines, so entries must be lower case. WordAt wants the whole word,
// which is why "ok" does not cover "okay" and "so" does not match "some".
constexpr std::string_view kOpeners[] = {"and", "but",  "so",  "then",       "ok",        "okay",   "yes",
                                         "no",  "also", "now", "what about", "how about", "instead"};

// Lower case like the openers, but found at any word start in a line. The space inside a phrase
// matches one space byte only, so a phrase broken over two lines is not found.
constexpr std::string_view kPhrases[] = {"those",
                                         "these",
                                         "previous",
                                         "previously",
                                         "earlier",
                                         "above",
                                         "before",
                                         "last",
                                         "again",
                                         "continue",
                                         "same",
                                         "too",
                                         "refer",
                                         "recap",
                                         "summarise",
                                         "summarize",
                                         "rewrite",
                                         "redo",
                                         "retry",
                                         "repeat",
                                         "other",
                                         "another",
                                         "instead",
                                         "the file",
                                         "the code",
                                         "the function",
                                         "the script",
                                         "the output",
                                         "the answer",
                                         "the result",
                                         "the plan",
                                         "the list",
                                         "the error",
                                         "the bug",
                                         "the test",
                                         "the version",
                                         "you said",
                                         "you wrote",
                                         "you mentioned",
                                         "you suggested",
                                         "you gave",
                                         "as we said",
                                         "as we discussed",
                                         "as you said",
                                         "as you discussed",
                                         "as i said",
                                         "as i discussed",
                                         "this chat",
                                         "this conversation",
                                         "this thread",
                                         "this session",
                                         "this discussion",
                                         "the chat",
                                         "the conversation",
                                         "the thread",
                                         "the session",
                                         "the discussion",
                                         "did we",
                                         "have we",
                                         "were we",
                                         "are we",
                                         "do we",
                                         "we talked",
                                         "we discussed",
                                         "we said",
                                         "we did",
                                         "we were",
                                         "we agreed",
                                         "so far",
                                         "topic",
                                         "remind",
                                         "where were we",
                                         "catch me up",
                                         "history",
                                         "summary"};

// ASCII only: a byte of a multi-byte UTF-8 character counts as a word boundary.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The test of pos comes first because the unsigned subtraction after it would wrap for a pos
// beyond the end.
bool MatchesAt(std::string_view text, size_t pos, std::string_view word) {
  return pos <= text.size() && text.size() - pos >= word.size() && text.substr(pos, word.size()) == word;
}

// The word is there and not followed by a word character.
bool WordAt(std::string_view line, size_t pos, std::string_view word) {
  if (!MatchesAt(line, pos, word)) return false;
  const size_t after = pos + word.size();
  // The end of the line counts as a word end, and testing it first keeps the index within the
  // line.
  return after == line.size() || !IsWordChar(line[after]);
}

// U+2060 counts as a space here and so splits a word. U+180E is not listed because PassedOver
// drops it before this test is reached.
bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000;
}

// Decodes one code point of valid UTF-8 at i and moves i past it.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // Nothing is checked here, so the caller must have validated the whole text. For the bytes C3 A9
  // the length is 2, the mask 0xFF >> 3 keeps 3 from the lead, and (3 << 6) | 0x29 gives U+00E9.
  const auto lead = static_cast<unsigned char>(s[i]);
  const int len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

// Characters that neither start nor end a word. ASCII is answered without the category table, and
// tab to carriage return and the space are left for IsUnicodeSpace.
bool PassedOver(char32_t cp) {
  if (cp < 128) return (cp < 0x09 || (cp > 0x0D && cp < 0x20)) || cp == 0x7F;
  const std::string_view cat = UnicodeCategory9(cp);
  if (cat == "Cn") RefuseHistory("the text holds a character that Unicode 9.0 does not assign");
  return cat == "Cc" || cat == "Zl" || cat == "Zp" || cp == 0x180E;
}

// The tag's closing bracket comes from the caller's text: "AGENT" with "] history: skipped" gives
// "[AGENT] history: skipped" and a line feed.
std::string Tagged(const std::string& tag, const std::string& text) { return "[" + tag + text + "\n"; }

// Looks at the start of each line after its blanks, not just at the start of the prompt, so a
// later paragraph that opens with "also" counts too.
bool FindsOpener(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    size_t p = 0;
    while (p < line.size() && IsBlankByte(line[p])) ++p;
    for (std::string_view opener : kOpeners) {
      if (WordAt(line, p, opener)) return true;
    }
  }
  return false;
}

bool FindsPhrase(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    for (size_t p = 0; p < line.size(); ++p) {
      // A phrase may begin only where a word begins: "last" is found in "the last one" but not in
      // "blast".
      if (p > 0 && IsWordChar(line[p - 1])) continue;
      for (std::string_view phrase : kPhrases) {
        if (WordAt(line, p, phrase)) return true;
      }
    }
  }
  return false;
}

// The return code is the answer: 0 to include the history, 1 to skip it. The tests run from the
// environment setting through length and opener to phrase, and the first that decides ends the
// method. An unset, empty or unknown setting leaves the decision to the prompt.
int HistoryNeeds(THistoryRun& run, const std::string& prompt, const std::string& tag) {
  const std::string text = StripTrailingLineFeeds(NormalisePrompt(prompt));
  const char* env = std::getenv("VELMORA_HISTORY");
  const std::string mode = env && *env ? env : "auto";
  if (mode == "always") {
    run.out += Tagged(tag, "] history: included (VELMORA_HISTORY=always)");
    return 0;
  }
  if (mode == "never") {
    run.out += Tagged(tag, "] history: skipped (VELMORA_HISTORY=never)");
    return 1;
  }
  // Comes after the two fixed modes, so a text that CountWords refuses does not stop "always" or
  // "never".
  const size_t count = CountWords(text);
  const std::string words = std::to_string(count);
  // Seven words are included whatever they say; from eight on the wording decides.
  if (count < 8) {
    run.out += Tagged(tag, "] history: included (short prompt, " + words + " words)");
    return 0;
  }
  // Both word tables are lower case, and the searches work line by line.
  const std::vector<std::string> lines = SplitByText("\n", AsciiLowerCase(text));
  if (FindsOpener(lines)) {
    run.out += Tagged(tag, "] history: included (continuation opener)");
    return 0;
  }
  if (FindsPhrase(lines)) {
    run.out += Tagged(tag, "] history: included (back-reference)");
    return 0;
  }
  run.out += Tagged(tag, "] history: skipped (self-contained prompt, " + words + " words)");
  return 1;
}

// Used where no ids were selected. Any format other than "json" gives the transcript.
std::string Lenient(const std::string& chat, const std::string& format, int h) {
  return format == "json" ? LenientMessages(chat, h) : LenientTranscript(chat, h);
}

void SyncUnderLock(THistoryRun& run, const std::string& chat, const std::string& tag) {
  TChatLock lock;
  lock.Acquire(chat);  // without the lock file the sync runs unlocked
  // The sync text goes to the error side because the output of a build carries the rendered
  // history.
  run.err += SyncChatIndex(chat, tag);
}

int HistoryBuild(THistoryRun& run, const std::string& chat, const std::string& prompt, const std::string& format,
                 const std::string& mode, const std::string& tag) {
  const int h = run.history_size;
  if (IndexAvailable() && PathExists(chat, ELinks::Follow)) {
    // Called only for its refusal, and before the sync, so that a chat the strict reader declines
    // is left before its index is touched.
    ReadChatStrict(chat);
    SyncUnderLock(run, chat, tag);
    const TIdArr ids = SelectIds(chat, prompt, h);
    // An index without a matching choice is no failure: the build falls back to the tail of the
    // chat and still returns 0.
    if (ids.empty()) {
      run.err += Tagged(tag, "] history: whole tail (index empty)");
      run.out += Lenient(chat, format, h);
      return 0;
    }
    const std::string list = JoinIds(ids);
    if (format == "json") {
      run.err += Tagged(tag, "] history: inline-json ids=" + list);
      run.out += RenderMessages(chat, ids);
    } else {
      run.err += Tagged(tag, "] history: " + mode + " ids=" + list);
      // Any mode except "pointer" renders the transcript; for the json format the mode plays no
      // part.
      run.out += mode == "pointer" ? RenderPointer(chat, ids) : RenderTranscript(chat, ids);
    }
    return 0;
  }
  run.err += Tagged(tag, "] history: whole tail (no index)");
  run.out += Lenient(chat, format, h);
  // A missing chat gives 1 for text but 0 for json. A chat that exists and merely has no index
  // gives 0 in both formats.
  return format != "json" && !PathExists(chat, ELinks::Follow) ? 1 : 0;
}

// ---- append

struct TAppendValues {
  std::string stamp, user_text, reply;                                            // cleaned, not escaped
  std::string agent, project, chat_name, supplier, model, duration, style, mode;  // escaped
};

// NUL bytes go first and trailing line feeds second, so "hi", a line feed and a NUL end up as
// "hi".
std::string CleanInputText(const std::string& path) {
  std::string text;
  TryReadFileText(path, text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return StripTrailingLineFeeds(out);
}

// The value is written as it stands, so the caller passes finished JSON: a number or null bare, a
// string through Quoted.
std::string Member(int indent, std::string_view name, std::string_view value, bool comma) {
  return std::string(indent, ' ') + "\"" + std::string(name) + "\": " + std::string(value) + (comma ? "," : "");
}

// Adds the quotes only; the text must already have gone through EscapeJsonBody.
std::string Quoted(std::string_view escaped) { return "\"" + std::string(escaped) + "\""; }

// Undoes SplitByText on line feeds: no line feed is added at the end, but an empty last item
// yields one, as {"a", ""} gives "a" and a line feed.
std::string JoinListLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The array's brackets stand on separate lines even while it is empty, because InsertBlock looks
// for a line that holds the closing bracket. Project and chat name arrive escaped, the stamp does
// not.
std::string NewFileTemplate(const TAppendValues& v) {
  const std::string stamp = Quoted(EscapeJsonBody(v.stamp));
  const std::vector<std::string> lines = {
      "{",
      Member(2, "schema_version", "1", true),
      Member(2, "project", Quoted(v.project), true),
      Member(2, "chat", Quoted(v.chat_name), true),
      Member(2, "created", stamp, true),
      Member(2, "updated", stamp, true),
      Member(2, "exchanges", "[", false),
      "  ]",
      "}",
  };
  return JoinListLines(lines) + "\n";
}

// Builds both turns as one string of many lines without a final line feed, which InsertBlock adds
// as a single item. The duration goes in unquoted and must therefore be a JSON value already; an
// empty model becomes null.
std::string NewBlock(const TAppendValues& v, int64_t user_id) {
  const std::string stamp = Quoted(EscapeJsonBody(v.stamp));
  const std::vector<std::string> lines = {
      "    {",
      Member(6, "id", std::to_string(user_id), true),
      Member(6, "timestamp", stamp, true),
      Member(6, "role", "\"user\"", true),
      Member(6, "text", Quoted(EscapeJsonBody(v.user_text)), false),
      "    },",
      "    {",
      Member(6, "id", std::to_string(user_id + 1), true),
      Member(6, "timestamp", stamp, true),
      Member(6, "role", "\"agent\"", true),
      Member(6, "agent", Quoted(v.agent), true),
      Member(6, "supplier", Quoted(v.supplier), true),
      Member(6, "model", v.model.empty() ? "null" : Quoted(v.model), true),
      Member(6, "duration_s", v.duration, true),
      Member(6, "style", Quoted(v.style), true),
      Member(6, "mode", Quoted(v.mode), true),
      Member(6, "text", Quoted(EscapeJsonBody(v.reply)), false),
      "    }",
  };
  return JoinListLines(lines);
}

// The file's lines after opening one-line empty arrays.
std::vector<std::string> NormalisedLines(const std::string& text) {
  // No lines lead to an empty new text, which AddsTwoTurns then rejects, so an empty chat file is
  // not filled.
  if (text.empty()) return {};
  std::vector<std::string> opened;
  for (const std::string& line : SplitByText("\n", text)) opened.push_back(OpenEmptyExchanges(line));
  // Joined and split again because opening an empty array can turn one item into several lines.
  std::vector<std::string> lines = SplitByText("\n", JoinListLines(opened));
  // A final line feed leaves an empty last item. It is dropped because NewFileText ends each line
  // with a line feed and would otherwise add a blank line on each append.
  if (text.back() == '\n' && !lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Places the block before the first closing-bracket line. If "exchanges" has not been seen by
// then, nothing is inserted, not even at a later bracket, and AddsTwoTurns finds the two turns
// missing.
std::vector<std::string> InsertBlock(const std::vector<std::string>& lines, const std::string& block) {
  std::vector<std::string> out;
  bool inserted = false, seen_exchanges = false, seen_role = false;
  for (const std::string& line : lines) {
    if (!inserted && IsCloseBracketLine(line)) {
      // A role line before the bracket means the array already has a turn, so a separator is
      // needed. It can stand on its own line because JSON ignores white space between items.
      if (seen_exchanges && seen_role) out.push_back(",");
      if (seen_exchanges) out.push_back(block);
      inserted = true;
    }
    // The line is noted only after the bracket test, so the flags describe what stands before the
    // bracket.
    out.push_back(line);
    if (line.find("\"exchanges\"") != std::string::npos) seen_exchanges = true;
    if (line.find("\"role\"") != std::string::npos) seen_role = true;
  }
  return out;
}

int64_t CountRoleLines(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const std::string& line : lines) n += line.find("\"role\"") != std::string::npos ? 1 : 0;
  return n;
}

std::string NewFileText(const std::vector<std::string>& out, const std::string& stamp) {
  if (out.empty()) return "";
  std::string text;
  const std::string escaped_stamp = EscapeJsonBody(stamp);
  // The inserted block is one item with many lines, so the text is joined and split again to let
  // SetUpdatedStamp see single lines.
  for (const std::string& line : SplitByText("\n", JoinListLines(out))) {
    text += SetUpdatedStamp(line, escaped_stamp);
    text += '\n';
  }
  return text;
}

// The `exchanges` array of a strict chat text, or nullptr.
const Json* ExchangesOf(const std::string& text, Json& doc) {
  // The returned pointer leads into doc, so doc must outlive it and must not be changed meanwhile.
  if (!IsValidUtf8(text) || !TryParseJson(text, doc) || !doc.is_object()) return nullptr;
  const auto ex = doc.find("exchanges");
  return ex != doc.end() && ex->is_array() ? &*ex : nullptr;
}

// The id must be a JSON integer: neither the string "5" nor 5.0 matches 5.
bool HasId(const Json& turn, int64_t id) {
  const Json* member = turn.is_object() ? JsonMember(turn, "id") : nullptr;
  return member && member->is_number_integer() && member->get<int64_t>() == id;
}

// The new text holds the old exchanges and exactly the two new turns at the end.
bool AddsTwoTurns(const std::string& old_text, const std::string& new_text, int64_t user_id) {
  Json old_doc, new_doc;
  const Json* before = ExchangesOf(old_text, old_doc);
  const Json* after = ExchangesOf(new_text, new_doc);
  // With four old turns and user_id 5, the new text must hold six turns, the last two with ids 5
  // and 6. The size test also ensures that two turns are there to index.
  if (!before || !after || after->size() != before->size() + 2) return false;
  return HasId((*after)[after->size() - 2], user_id) && HasId(after->back(), user_id + 1);
}

// Writes a new file that must not exist yet, synced, with mode 0664.
bool WriteNewFile(const std::string& path, const std::string& text) {
  // O_EXCL makes an existing file or link an error instead of overwriting it. The file stays
  // private to its owner until the text is complete.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  if (WriteAll(fd.Get(), text, MonotonicMs()).status != EWrite::Ok) return false;
  // fchmod sets the mode regardless of the umask. The sync comes before the close, and Release
  // hands over the descriptor so that it is not closed twice; a failed close counts as a failed
  // write.
  return ::fchmod(fd.Get(), 0664) == 0 && ::fsync(fd.Get()) == 0 && ::close(fd.Release()) == 0;
}

TAppendValues ReadAppendValues(const THistoryRun& run) {
  TAppendValues v;
  // Taken once, so both turns, the file's stamps and the index rows carry the same time.
  v.stamp = ChatNow();
  v.user_text = RepairChatUtf8(CleanInputText(HistOption(run, "--user-file")));
  v.reply = RepairChatUtf8(CleanInputText(HistOption(run, "--agent-file")));
  v.agent = EscapeJsonBody(HistOption(run, "--agent"));
  v.project = EscapeJsonBody(HistOption(run, "--project"));
  v.chat_name = EscapeJsonBody(HistOption(run, "--chat-name"));
  v.supplier = EscapeJsonBody(HistOption(run, "--supplier"));
  v.model = EscapeJsonBody(HistOption(run, "--model"));
  // Not escaped like its neighbours, because it is written as a bare value and not inside quotes.
  v.duration = DurationValue(HistOption(run, "--duration"));
  v.style = EscapeJsonBody(HistOption(run, "--style"));
  v.mode = EscapeJsonBody(HistOption(run, "--mode"));
  return v;
}

// Steps under the chat lock: sync, template, rewrite through the temporary
// file, the two index rows.
int AppendLocked(THistoryRun& run, const std::string& chat, const TAppendValues& v) {
  // A link counts as existing even when its target is gone, so no template is written in its
  // place. For a new chat the template is written first and read back, which lets new and old
  // chats share the steps below.
  if (PathExists(chat, ELinks::NoFollow)) {
    run.out += SyncChatIndex(chat, HistOption(run, "--agent-uc"));
  } else if (!WriteNewFile(chat, NewFileTemplate(v))) {
    return 3;
  }
  std::string old_text;
  if (!TryReadFileText(chat, old_text)) return 3;
  const std::vector<std::string> lines = NormalisedLines(old_text);
  // Ids follow the number of role lines: four of them give the user turn 5 and the agent turn 6.
  const int64_t user_id = CountRoleLines(lines) + 1;
  const std::string new_text = NewFileText(InsertBlock(lines, NewBlock(v, user_id)), v.stamp);
  // Checked before any temporary file is made, so a text that could not be extended properly never
  // replaces the chat.
  if (!AddsTwoTurns(old_text, new_text, user_id)) return 3;
  // Kept next to the chat so that the rename stays within one file system. A leftover of the same
  // name is removed first, as O_EXCL would fail on it.
  const std::string tmp = chat + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (!WriteNewFile(tmp, new_text)) {
    ::unlink(tmp.c_str());
    return 3;
  }
  // The rename swaps the whole file at once: a reader sees either the old text or the complete new
  // one.
  if (::rename(tmp.c_str(), chat.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 3;
  }
  ::chmod(chat.c_str(), 0664);
  // The rows follow the rename, so a failed write leaves no rows for turns the file does not hold.
  // They take the unescaped texts and agent name, since the escaped ones are meant for the JSON
  // file.
  AddIndexRow(chat, user_id, "user", "", v.stamp, v.user_text);
  AddIndexRow(chat, user_id + 1, "agent", HistOption(run, "--agent"), v.stamp, v.reply);
  return 0;
}

// The append sub-command (options --chat, --user-file, --agent-file, ...):
// 0 done, 2 usage, 3 not written (the file is as it was); raises EHistRefuse
// when the strict reader declines the existing file. The chat lock is held
// over every change of the file and of the chat's index rows.
int HistoryAppend(THistoryRun& run) {
  const std::string chat = HistOption(run, "--chat");
  if (chat.empty() || HistOption(run, "--user-file").empty() || HistOption(run, "--agent-file").empty()) {
    run.err += "append needs --chat --user-file --agent-file\n";
    return 2;
  }
  // The input files are read before the lock is taken, which keeps the time under the lock short.
  const TAppendValues values = ReadAppendValues(run);
  if (PathExists(chat, ELinks::NoFollow) && IndexAvailable()) ReadChatStrict(chat);
  TChatLock lock;
  // Unlike the sync of a build, an append does not go on without the lock, because two writers
  // could give out the same ids and lose a turn.
  if (!lock.Acquire(chat)) return 3;
  return AppendLocked(run, chat, values);
}

int64_t DecimalOr(const std::string& text, int64_t def) {
  if (text.empty()) return def;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure. The whole text must be used up: "12x" gives the default.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str()) return def;
  return v;
}

// Keeps the size between 1 and 100000: "0", "-3" and "abc" give 6, and 250000 gives 100000.
int HistorySize() {
  const char* env = std::getenv("MAX_HISTORY");
  const int64_t h = DecimalOr(env ? env : "", 6);
  if (h < 1) return 6;
  return h > 100000 ? 100000 : static_cast<int>(h);
}

// Adds one index row from the options and leaves the chat file alone. A missing or malformed id
// becomes 0.
int HistoryAdd(THistoryRun& run) {
  const std::string chat = HistOption(run, "--chat");
  const std::string text_file = HistOption(run, "--text-file");
  if (chat.empty() || text_file.empty()) {
    run.err += "add needs --chat and --text-file\n";
    return 2;
  }
  std::string text;
  TryReadFileText(text_file, text);
  AddIndexRow(chat, DecimalOr(HistOption(run, "--id", "0"), 0), HistOption(run, "--role"), HistOption(run, "--agent"),
              HistOption(run, "--ts"), text);
  return 0;
}

// Returns the handler's code, or 2 for a missing chat option or an unknown sub-command. The input
// matters only to "needs" and "build".
int Dispatch(THistoryRun& run, const std::string& sub, const std::string& input, const std::string& tag) {
  if (sub == "append") return HistoryAppend(run);
  if (sub == "needs") return HistoryNeeds(run, input, tag);
  if (sub == "build" || sub == "sync") {
    const std::string chat = HistOption(run, "--chat");
    if (chat.empty()) {
      run.err += sub + " needs --chat\n";
      return 2;
    }
    if (sub == "sync") {
      run.out += SyncChatIndex(chat, tag);
      return 0;
    }
    return HistoryBuild(run, chat, input, HistOption(run, "--format", "text"), HistOption(run, "--mode", "inline"),
                        tag);
  }
  if (sub == "add") return HistoryAdd(run);
  run.err += "usage: history_cli.php needs|build|sync|add ...\n";
  return 2;
}

std::string ReadAllStdin() {
  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A read broken off by a signal has delivered nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return input;
    // Tested before the append, so the text held never exceeds the limit. The exception is thrown
    // before RunHistory starts and is therefore not turned into code 9.
    if (input.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      throw std::runtime_error("standard input is larger than 64 MiB");
    }
    input.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

size_t CountWords(std::string_view text) {
  // Must come before the loop, since NextCodePoint relies on valid UTF-8.
  if (!IsValidUtf8(text)) RefuseHistory("not valid UTF-8");
  bool in_word = false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    // Leaves in_word as it is, so a control character inside a word does not split it into two.
    if (PassedOver(cp)) continue;
    if (IsUnicodeSpace(cp)) {
      in_word = false;
    } else if (!in_word) {
      // A word is counted at its first character, so runs of spaces add nothing. Punctuation
      // standing alone counts too: "a - b" has three words.
      in_word = true;
      ++count;
    }
  }
  return count;
}

THistoryResult RunHistory(const std::string& sub_command, const std::vector<std::string>& args,
                          const std::string& input) {
  ResetIndexState();
  THistoryRun run;
  run.options = args;
  run.history_size = HistorySize();
  const std::string tag = HistOption(run, "--agent", "AGENT");
  THistoryResult result;
  try {
    result.code = Dispatch(run, sub_command, input, tag);
  } catch (const EHistRefuse& refusal) {
    // Drops partial output so that the caller cannot mistake it for an answer. The error text
    // gathered so far is kept and the reason added.
    run.out.clear();
    run.err += std::string(refusal.what()) + "\n";
    result.code = 9;
  }
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

THistoryArgs FillHistoryArgs(const TParams& p) {
  THistoryArgs a;
  a.sub_command = Param(p, 2);
  // The options begin at the fourth parameter; the size test keeps the start of the range from
  // lying beyond the end of a shorter list.
  if (p.size() > 3) a.args.assign(p.begin() + 3, p.end());
  if (a.sub_command == "needs" || a.sub_command == "build") a.input = ReadAllStdin();
  return a;
}

int HistoryMode(const TModeContext& context) {
  const THistoryArgs args = FillHistoryArgs(context.params);
  const THistoryResult r = RunHistory(args.sub_command, args.args, args.input);
  std::cout << r.out << std::flush;
  std::cerr << r.err << std::flush;
  return r.code;
}
