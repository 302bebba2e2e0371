#include "tools/vlm_history.hpp"

#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/utf8.hpp"
#include "tools/vlm_chatfile.hpp"
#include "tools/vlm_chatindex.hpp"
#include "tools/vlm_text.hpp"
#include "tools/vlm_transcript.hpp"
#include "tools/vlm_unicat.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace {

constexpr size_t kMaxInputBytes = size_t{64} << 20;

constexpr std::string_view kOpeners[] = {"and", "but",  "so",  "then",       "ok",        "okay",   "yes",
                                         "no",  "also", "now", "what about", "how about", "instead"};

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

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool MatchesAt(std::string_view text, size_t pos, std::string_view word) {
  return pos <= text.size() && text.size() - pos >= word.size() && text.substr(pos, word.size()) == word;
}

// The word is there and not followed by a word character.
bool WordAt(std::string_view line, size_t pos, std::string_view word) {
  if (!MatchesAt(line, pos, word)) return false;
  const size_t after = pos + word.size();
  return after == line.size() || !IsWordChar(line[after]);
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000;
}

// Decodes one code point of valid UTF-8 at i and moves i past it.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const int len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

bool PassedOver(char32_t cp) {
  if (cp < 128) return (cp < 0x09 || (cp > 0x0D && cp < 0x20)) || cp == 0x7F;
  const std::string_view cat = UnicodeCategory9(cp);
  if (cat == "Cn") RefuseHistory("the text holds a character that Unicode 9.0 does not assign");
  return cat == "Cc" || cat == "Zl" || cat == "Zp" || cp == 0x180E;
}

std::string Tagged(const std::string& tag, const std::string& text) { return "[" + tag + text + "\n"; }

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
      if (p > 0 && IsWordChar(line[p - 1])) continue;
      for (std::string_view phrase : kPhrases) {
        if (WordAt(line, p, phrase)) return true;
      }
    }
  }
  return false;
}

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
  const size_t count = CountWords(text);
  const std::string words = std::to_string(count);
  if (count < 8) {
    run.out += Tagged(tag, "] history: included (short prompt, " + words + " words)");
    return 0;
  }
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

std::string Lenient(const std::string& chat, const std::string& format, int h) {
  return format == "json" ? LenientMessages(chat, h) : LenientTranscript(chat, h);
}

void SyncUnderLock(THistoryRun& run, const std::string& chat, const std::string& tag) {
  TChatLock lock;
  lock.Acquire(chat);  // without the lock file the sync runs unlocked
  run.err += SyncChatIndex(chat, tag);
}

int HistoryBuild(THistoryRun& run, const std::string& chat, const std::string& prompt, const std::string& format,
                 const std::string& mode, const std::string& tag) {
  const int h = run.history_size;
  if (IndexAvailable() && PathExists(chat, ELinks::Follow)) {
    ReadChatStrict(chat);
    SyncUnderLock(run, chat, tag);
    const TIdArr ids = SelectIds(chat, prompt, h);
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
      run.out += mode == "pointer" ? RenderPointer(chat, ids) : RenderTranscript(chat, ids);
    }
    return 0;
  }
  run.err += Tagged(tag, "] history: whole tail (no index)");
  run.out += Lenient(chat, format, h);
  return format != "json" && !PathExists(chat, ELinks::Follow) ? 1 : 0;
}

int64_t DecimalOr(const std::string& text, int64_t def) {
  if (text.empty()) return def;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str()) return def;
  return v;
}

int HistorySize() {
  const char* env = std::getenv("MAX_HISTORY");
  const int64_t h = DecimalOr(env ? env : "", 6);
  if (h < 1) return 6;
  return h > 100000 ? 100000 : static_cast<int>(h);
}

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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return input;
    if (input.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      throw std::runtime_error("standard input is larger than 64 MiB");
    }
    input.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

size_t CountWords(std::string_view text) {
  if (!IsValidUtf8(text)) RefuseHistory("not valid UTF-8");
  bool in_word = false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (PassedOver(cp)) continue;
    if (IsUnicodeSpace(cp)) {
      in_word = false;
    } else if (!in_word) {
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
