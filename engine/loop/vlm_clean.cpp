/*
 * Turns what an agent left in its reply file into clean text and a printable duration, and spots
 * short replies that are really sign-in complaints. CleanReply reads the file, filters it through
 * CleanAgentText and writes it back when something changed; after that it works out the time and,
 * for ollama, the usage line. AppendSigninHint is a separate step on the same file and does not
 * depend on the cleaning. Replies are changed through RewriteFileText and AppendToFile, whose
 * failures throw, while a failed usage log write is swallowed. The two mode functions wrap these
 * steps for the command line.
 */
#include "loop/vlm_clean.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "loop/vlm_looputil.hpp"
#include "loop/vlm_regex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {

// A tenth of a second in nanoseconds, the finest step in both the elapsed text and the log.
constexpr int64_t kTenthNs = 100000000;
constexpr size_t kSigninReplyLimit = 800;

// Each ".?" lets one character stand between the words, such as a quote, a slash or a space: "run
// /login" and "run codex login" both match.
const char kSigninPattern[] =
    "not logged in|please run /login|run .?(claude|gemini|codex|qwen)?.?(auth|login)|"
    "not authenticated|authentication required|GEMINI_API_KEY|OPENAI_API_KEY";

// For files, which never make a write wait: the deadline is now.
void WriteOrThrow(int fd, std::string_view text, const std::string& path) {
  const TWriteResult written = WriteAll(fd, text, MonotonicMs());
  if (written.status != EWrite::Ok) {
    throw EFileError("cannot write " + path + ": " + ErrnoText(written.err));
  }
}

std::string UsageLine(const TCleanOptions& o, size_t cleaned_bytes, int64_t duration) {
  const std::string ts = o.ts.empty() ? UsageStampNow() : o.ts;
  auto quoted = [](const std::string& s) { return "\"" + JsonEscapeText(s) + "\""; };
  // Tokens are estimated as a quarter of the size, rounded down: 1000 gives 250. The time is cut
  // to whole tenths before it becomes milliseconds: 1,250,000,000 ns / 100,000,000 = 12, and 12 *
  // 100 = 1200.
  return "{\"ts\":" + quoted(ts) + ",\"model\":" + quoted(o.model) + ",\"project\":" + quoted(o.project) +
         ",\"chat\":" + quoted(o.chat) + ",\"prompt_tokens\":" + std::to_string(o.prompt_chars / 4) +
         ",\"output_tokens\":" + std::to_string(cleaned_bytes / 4) +
         ",\"total_ms\":" + std::to_string(duration / kTenthNs * 100) + "}\n";
}

// The log lies in the web root, which others may write: a link there is not
// followed, a FIFO does not block, and only a log it creates gets its mode.
// A failure loses only the figures; the reply is already cleaned.
void LogUsage(const std::string& path, const std::string& line) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  bool created = true;
  // O_EXCL makes this open succeed just when it creates the file, which is how the code knows
  // whether the mode is its own to set.
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0664));
  if (!fd.Valid() && errno == EEXIST) {
    created = false;
    // Without O_CREAT: if the log vanished since the first open, this fails and the line is
    // dropped.
    fd.Reset(::open(path.c_str(), flags));
  }
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that will be written.
  // It also turns away a FIFO that has a reader, which the non-blocking open lets through.
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The umask cuts the mode given to open: with 022 the new log would be 0644. fchmod sets the
  // full 0664.
  if (created) ::fchmod(fd.Get(), 0664);
  try {
    WriteOrThrow(fd.Get(), line, path);
  } catch (const EFileError&) {
  }
}

std::string SigninHint(const std::string& agent, const std::string& agent_upper) {
  return "\n\n[VELMORA] " + agent + " is installed but not signed in. Sign in once: on the " + agent_upper +
         " card click \"Open " + agent +
         " CLI in a new terminal\" and sign in when it asks (/login or /auth opens the browser). "
         "Ollama needs no sign-in.\n";
}

}  // namespace

TCleanOptions FillCleanOptions(const TParams& p) {
  TCleanOptions o;
  o.agent = GetOption(p, "--agent", "");
  o.out_file = GetOption(p, "--out-file", "");
  o.usage_log = GetOption(p, "--usage-log", "");
  o.model = GetOption(p, "--model", "");
  o.project = GetOption(p, "--project", "");
  o.chat = GetOption(p, "--chat", "");
  o.start_ns = Int64Option(p, "--start-ns", 0);
  o.end_ns = Int64Option(p, "--end-ns", 0);
  o.prompt_chars = Int64Option(p, "--prompt-chars", 0);
  o.ts = GetOption(p, "--ts", "");
  return o;
}

bool FillSigninHintArgs(const TParams& p, TSigninHintArgs& a, std::string& complaint) {
  a = TSigninHintArgs{};
  a.agent = GetOption(p, "--agent", "");
  a.out_file = GetOption(p, "--out-file", "");
  a.agent_tag = GetOption(p, "--agent-uc", "");
  // --agent-uc may be left out, although the complaint below lists it: "codex" then becomes
  // "CODEX".
  if (a.agent_tag.empty()) a.agent_tag = AsciiUpperCase(a.agent);
  if (a.agent.empty() || a.out_file.empty()) {
    complaint = "signin-hint needs --agent --agent-uc --out-file";
    return false;
  }
  return true;
}

// The order counts: the reply is cleaned before the log is touched, and elapsed is set before the
// early return for agents other than ollama, so they get their time too.
int CleanReply(const TCleanOptions& o, std::string& elapsed, std::string& error) {
  error.clear();
  elapsed = "0";
  if (!PathExists(o.out_file, ELinks::Follow)) {
    error = "output file not found";
    return 2;
  }
  // Zero is what FillCleanOptions stores when --start-ns was not given.
  if (o.start_ns < 1) {
    error = "no start time";
    return 2;
  }
  const std::string text = ReadFileIfPresent(o.out_file);
  const std::string cleaned = CleanAgentText(o.agent, text);
  // A reply that needs no cleaning keeps its file, and with it its modification time.
  if (cleaned != text) RewriteFileText(o.out_file, cleaned);
  const int64_t end = o.end_ns > 0 ? o.end_ns : NowNs();
  const int64_t duration = end - o.start_ns;
  elapsed = ElapsedText(duration);
  if (o.agent != "ollama") return 0;
  if (!o.usage_log.empty()) LogUsage(o.usage_log, UsageLine(o, cleaned.size(), duration));
  return 0;
}

int AppendSigninHint(const std::string& agent, const std::string& agent_upper, const std::string& out_file,
                     std::string& error) {
  error.clear();
  struct stat st {};
  if (out_file.empty() || ::stat(out_file.c_str(), &st) != 0) return 0;
  // A long reply is never read: it holds an answer, not a sign-in complaint.
  if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kSigninReplyLimit)) return 0;
  const std::string text = ReadFileIfPresent(out_file);
  // Checked again on the text read, since the file may have grown after stat or be of a kind whose
  // stat size says nothing.
  if (text.size() >= kSigninReplyLimit) return 0;
  std::vector<std::string> lines;
  SplitTextLines(text, lines);
  const TRegex complaint(kSigninPattern, true);
  // Stops at the first matching line, so one call appends at most one hint however many lines
  // complain.
  for (const std::string& line : lines) {
    size_t begin = 0, end = 0;
    if (complaint.Search(line, begin, end)) {
      AppendToFile(out_file, SigninHint(agent, agent_upper));
      return 0;
    }
  }
  return 0;
}

int CleanMode(const TModeContext& context) {
  std::string elapsed, error;
  const int code = CleanReply(FillCleanOptions(context.params), elapsed, error);
  ReportMessage("vlmengine clean: ", error);
  // Standard output carries the number alone and just on success, so a script can capture it as it
  // is.
  if (code == 0) std::cout << elapsed << '\n' << std::flush;
  return code;
}

int SigninHintMode(const TModeContext& context) {
  TSigninHintArgs args;
  std::string complaint;
  if (!FillSigninHintArgs(context.params, args, complaint)) {
    std::cerr << complaint + "\n";
    return 2;
  }
  std::string error;  // never printed
  return AppendSigninHint(args.agent, args.agent_tag, args.out_file, error);
}

std::string CleanAgentText(const std::string& agent, std::string_view text) {
  const bool gemini = agent == "gemini", ollama = agent == "ollama";
  if (!gemini && !ollama) return std::string(text);
  // Below, text.back() and lines.size() - 1 both need at least one character.
  if (text.empty()) return {};
  std::vector<std::string> lines;
  SplitTextLines(text, lines);
  // Carriage returns go first, so one inside an escape sequence cannot hide it. The noise and
  // duration tests then see the bare line.
  for (std::string& line : lines) line = StripCsiSequences(StripCarriageReturns(line));
  // Remembers whether the reply lacked a final line feed, so that cleaning does not add one.
  const bool open_end = text.back() != '\n';
  const size_t last = lines.size() - 1;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (gemini && IsGeminiNoiseLine(lines[i])) continue;
    // Just the last line may be a duration; the same words further up belong to the answer.
    // "Hi\n12s total" becomes "Hi\n".
    if (ollama && i == last && IsDurationLine(lines[i])) continue;
    out += lines[i];
    if (!(i == last && open_end)) out += '\n';
  }
  return out;
}

// Empty lines are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
void SplitTextLines(std::string_view text, std::vector<std::string>& lines) {
  lines.clear();
  size_t from = 0;
  while (from < text.size()) {
    const size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) {
      lines.emplace_back(text.substr(from));
      return;
    }
    lines.emplace_back(text.substr(from, eol - from));
    from = eol + 1;
  }
}

std::string StripCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string StripCsiSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      // "ESC[1;31mHi" becomes "Hi". A sequence that is cut off or has another character inside,
      // such as "ESC[?25l", falls through and is copied one character at a time.
      if (j < text.size() && (text[j] == 'm' || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

bool IsGeminiNoiseLine(std::string_view line) {
  const std::string lower = AsciiLowerCase(line);
  for (const char* noise : {"true color", "ripgrep is not available", "falling back to greptool",
                            "basic terminal detected", "using a terminal with true color"}) {
    if (lower.find(noise) != std::string::npos) return true;
  }
  const size_t warning = lower.find("warning:");
  // The 8 is the length of "warning:", so "color" has to come after it: "Warning: 256-color
  // support" is noise, "color warning: none" is not.
  return warning != std::string::npos && lower.find("color", warning + 8) != std::string::npos;
}

bool IsDurationLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // The bound keeps line[i + 1] inside the line, so "12s" with nothing after it does not count;
  // neither does "1m30s ", where "m" follows the first digits.
  return i > 0 && i + 1 < line.size() && (line[i] == 'h' || line[i] == 's') && line[i + 1] == ' ';
}

// 12,340,000,000 ns gives t = 123 and "12.3"; 500,000,000 gives 5 and ".5". Less than a tenth
// either way gives "0".
std::string ElapsedText(int64_t ns) {
  const int64_t t = ns / kTenthNs;
  if (t == 0) return "0";
  // The sign is split off so that division and remainder work on the size alone: t = -15 gives a =
  // 15 and the text "-1.5".
  const uint64_t a = t < 0 ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
  std::string text = t < 0 ? "-" : "";
  if (a / 10 != 0) text += std::to_string(a / 10);
  return text + "." + std::to_string(a % 10);
}

// Wall-clock time since the Epoch in microsecond steps, so start_ns has to be on the same clock.
// If the clock is set back during a run, the duration can come out negative.
int64_t NowNs() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1000000000 + int64_t{tv.tv_usec} * 1000;
}

std::string UsageStampNow() {
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return buf;
}

std::string JsonEscapeText(std::string_view text) { return EscapeJsonBytes(text, false, false); }

void RewriteFileText(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw EFileError("cannot rewrite " + path + ": " + ErrnoText());
  // The temporary file lies beside the target, because rename works only within one filesystem.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) throw EFileError("cannot create a temporary file for " + path + ": " + ErrnoText());
  try {
    // mkostemp creates the file for its owner alone; without this step other users would lose
    // access to the reply after the rename.
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) {
      throw EFileError("cannot set the mode of " + temp + ": " + ErrnoText());
    }
    WriteOrThrow(fd.Get(), text, temp);
    // Release gives up ownership, so the descriptor is not closed twice. Closing before the rename
    // lets a late write error stop the replacement while the old text is still there.
    if (::close(fd.Release()) != 0) throw EFileError("cannot write " + temp + ": " + ErrnoText());
    if (::rename(temp.c_str(), path.c_str()) != 0) throw EFileError("cannot replace " + path + ": " + ErrnoText());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void AppendToFile(const std::string& path, std::string_view text) {
  // O_NONBLOCK makes the open fail on a FIFO nobody reads, where it would otherwise hang.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.Valid()) throw EFileError("cannot open " + path + ": " + ErrnoText());
  WriteOrThrow(fd.Get(), text, path);
}
