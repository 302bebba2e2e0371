/*
 * Takes one request out of the queue folder and turns its prompt, meta and model files into a
 * TIntakeResult. IntakeRequest works in a fixed order: check the file name, read the files, fill
 * in defaults, check the names, decode the controls, write the prompt copy, and then claim the
 * request by removing its queue files. Claiming last means that a failure on the way leaves the
 * request in the queue. With lenient set, certain refusals are answered in the reply folder and
 * undecodable controls are ignored. IntakeCommand runs it without lenient and prints the result as
 * shell assignments.
 */
#include "loop/vlm_intake.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "loop/vlm_looputil.hpp"
#include "loop/vlm_regex.hpp"
#include "loop/vlm_replyfile.hpp"
#include "tools/vlm_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace {

// The meta and model files are small; anything larger counts as unreadable.
constexpr size_t kMaxMetaBytes = size_t{1} << 20;
constexpr size_t kMaxModelBytes = size_t{1} << 16;

const char kNameRefusedReply[] =
    "[VELMORA] This request was not run: a project or chat name may not hold \"/\", \"\\\", "
    "\"..\", NUL or control characters.\n";
// The "1 MiB" is typed by hand and must change together with kMaxMetaBytes.
const char kMetaRefusedReply[] =
    "[VELMORA ERROR] This request was not run: its meta file could not be read whole (larger than 1 MiB, "
    "or not a readable file).\n";

// A queue file as the intake reads it. The queue folder is written by the
// web app's user, so a file there is never read through a link and must be
// a regular file.
enum class EQueueFile {
  Missing,
  Read,
  NotRegular,  // a link, FIFO, folder or device
  TooLarge,
  // Includes a path whose lstat failed for a reason other than ENOENT.
  Unreadable,
};

// The text is filled in for the Read state alone; in every other state it is empty.
struct TQueueFile {
  EQueueFile state = EQueueFile::Missing;
  std::string text{};
};

TQueueFile ReadQueueFile(const std::string& path, size_t limit) {
  struct stat st {};
  // lstat looks at the path itself, so a link is reported as NotRegular and not as the file it
  // points to.
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? EQueueFile::Missing : EQueueFile::Unreadable};
  if (!S_ISREG(st.st_mode)) return {EQueueFile::NotRegular};
  TSmallFile file = ReadSmallFile(path, limit, ELinks::NoFollow);
  // Replaced since the look: the open alone decides.
  if (!file.ok) return {IsRegularFile(path, ELinks::NoFollow) ? EQueueFile::Unreadable : EQueueFile::NotRegular};
  if (file.over_limit) return {EQueueFile::TooLarge};
  return {EQueueFile::Read, std::move(file.text)};
}

// Cuts at either kind of slash. A path that ends in one gives an empty name, which IntakeRequest
// then refuses because the prefix is missing.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string OrDefault(const std::string& value, const char* def) { return value.empty() ? def : value; }

void ReadMeta(const std::string& text, TIntakeResult& r) {
  // Pairs a key of the meta file with the field it fills; several names differ, such as
  // "projects_root" and req_root. A new key needs a line in the table and a string field.
  struct TKey {
    const char* key;
    std::string TIntakeResult::*field;
  };
  static const TKey kKeys[] = {
      {"project", &TIntakeResult::project},
      {"chat", &TIntakeResult::chat},
      {"claude_model", &TIntakeResult::claude_model},
      {"gemini_model", &TIntakeResult::gemini_model},
      {"claude_effort", &TIntakeResult::claude_effort},
      {"gemini_effort", &TIntakeResult::gemini_effort},
      {"claude_args", &TIntakeResult::claude_args},
      {"gemini_args", &TIntakeResult::gemini_args},
      {"projects_root", &TIntakeResult::req_root},
      {"velmora_data", &TIntakeResult::req_data},
      {"web_root", &TIntakeResult::req_web},
      {"rag", &TIntakeResult::rag},
      {"style", &TIntakeResult::style},
      {"mode", &TIntakeResult::mode},
      {"images", &TIntakeResult::images},
  };
  // A key that is absent sets its field to the empty text, so defaults have to be filled in after
  // this call.
  for (const TKey& k : kKeys) r.*k.field = MetaValue(text, k.key);
}

// Decodes one base64 control; false when it is not clean (bad base64 or a
// NUL in the bytes). An empty control is clean and gives nothing.
bool DecodeControl(const std::string& stored, std::string& decoded) {
  decoded.clear();
  if (stored.empty()) return true;
  if (DecodeBase64Strict(stored, decoded) && decoded.find('\0') == std::string::npos) return true;
  // The decoder may have produced some bytes before it met the bad character; they must not reach
  // a lenient caller, which carries on after a failure.
  decoded.clear();
  return false;
}

int Refuse(std::string& error, const char* text) {
  error = text;
  return 2;
}

// The unlink of the prompt file is the claim: the web app withdraws a
// request by unlinking that file, so a request whose prompt file is gone by
// now was withdrawn and must not run. What is left of it goes all the same.
bool ClaimQueueFiles(const std::string& prompt_file, const std::string& meta_path, bool meta_found,
                     const std::string& model_path) {
  // Just ENOENT counts as withdrawn; after any other unlink error the request is treated as taken.
  const bool withdrawn = ::unlink(prompt_file.c_str()) != 0 && errno == ENOENT;
  // A withdrawn request may have a meta file that was not seen earlier, so its removal is tried
  // regardless.
  if (meta_found || withdrawn) ::unlink(meta_path.c_str());
  // Looks at the entry itself, so a link with no target is found and removed too.
  if (PathExists(model_path, ELinks::NoFollow)) ::unlink(model_path.c_str());
  return !withdrawn;
}

std::string ReplyFile(const TIntakeOptions& o, const std::string& token, const char* extension) {
  return o.reply_dir + "/" + token + extension;
}

// A lenient request that is refused gets an answer instead of a run.
void AnswerRefusedRequest(const TIntakeOptions& o, const std::string& token, const std::string& reply) {
  // The reply is written before the done file, so it is in place once the done file appears.
  WriteReplyFile(ReplyFile(o, token, ".out"), reply, 0664, true);
  WriteDoneFile(ReplyFile(o, token, ".done"), token);
}

// Takes back an answer written for a request that turned out to be withdrawn. A file that is not
// there is no problem, as the unlink results are ignored.
void DropAnswer(const TIntakeOptions& o, const std::string& token) {
  for (const char* extension : {".out", ".done"}) ::unlink(ReplyFile(o, token, extension).c_str());
}

// Needs the token, the root and the checked, non-empty names, since they become parts of paths:
// root "/p" with both names "default" gives "/p/default/chat_default.json".
void FillPaths(const TIntakeOptions& o, TIntakeResult& r) {
  r.out_file = ReplyFile(o, r.token, ".out");
  r.done_file = ReplyFile(o, r.token, ".done");
  r.meta_file = o.queue_dir + "/" + r.token + "_meta.json";
  r.project_dir = r.req_root + "/" + r.project;
  r.chat_file = r.req_root + "/" + r.project + "/chat_" + r.chat + ".json";
}

}  // namespace

const char kWithdrawnError[] = "the request was withdrawn before it was taken";

std::string PromptTooLargeReply() {
  // The number comes from the constant that limits the reading, so the message follows a change of
  // the limit.
  return "[VELMORA ERROR] This request was not run: the prompt is larger than " +
         std::to_string(kMaxRequestPromptBytes) + " bytes, the most an agent is given.\n";
}

TIntakeOptions FillIntakeOptions(const TParams& p) {
  TIntakeOptions o;
  o.agent = GetOption(p, "--agent", "");
  o.queue_dir = GetOption(p, "--queue-dir", "");
  o.reply_dir = GetOption(p, "--response-dir", "");
  o.prompt_file = GetOption(p, "--prompt-file", "");
  o.root = GetOption(p, "--root", "");
  o.prompt_out = GetOption(p, "--prompt-out", "");
  return o;
}

// Returns 0, or 2 with a reason in error. The work is done on a local result that is moved out at
// the very end, so after a refusal the caller holds an empty one.
int IntakeRequest(const TIntakeOptions& o, bool lenient, TIntakeResult& result, std::string& error) {
  error.clear();
  result = TIntakeResult{};
  if (o.prompt_file.empty() || o.agent.empty() || o.queue_dir.empty() || o.reply_dir.empty()) {
    return Refuse(error, "missing option");
  }
  const std::string name = BaseName(o.prompt_file);
  const std::string prefix = o.agent + "_prompt_";
  if (name.rfind(prefix, 0) != 0 || !EndsWith(name, ".txt") || name.size() < prefix.size() + 4) {
    return Refuse(error, "not a prompt file name");
  }
  TIntakeResult r;
  // For agent "claude" and "claude_prompt_17.txt" the length is 20 - 14 - 4 = 2, which leaves the
  // token "17".
  r.token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // The token was cut from a base name and holds no slash, so both paths stay directly in the
  // queue folder.
  const std::string meta_path = o.queue_dir + "/" + r.token + "_meta.json";
  const std::string model_path = o.queue_dir + "/" + r.token + "_model.txt";

  // A request refused after its files were read is answered (lenient) and
  // its queue files go, so it is never chosen again.
  auto refuse_answered = [&](const std::string& reply, const char* why) {
    // The answer is written before the claim, so a failed write leaves the request queued instead
    // of lost without a word. If the claim then shows a withdrawal, the answer is taken back.
    // Without lenient, the files stay and just the error is returned.
    if (lenient) {
      AnswerRefusedRequest(o, r.token, reply);
      if (!ClaimQueueFiles(o.prompt_file, meta_path, r.meta_found, model_path)) {
        DropAnswer(o, r.token);
        return Refuse(error, kWithdrawnError);
      }
    }
    return Refuse(error, why);
  };
  TQueueFile prompt = ReadQueueFile(o.prompt_file, kMaxRequestPromptBytes);
  if (prompt.state == EQueueFile::TooLarge) return refuse_answered(PromptTooLargeReply(), "the prompt is too large");
  // A missing, irregular or unreadable prompt gets no answer even with lenient, and the queue
  // files stay.
  if (prompt.state != EQueueFile::Read) return Refuse(error, "cannot read the prompt file");
  prompt.text = StripNulsTrimLf(prompt.text);

  // Not regular: refused with the files left in place, for the loop to
  // move aside.
  const TQueueFile meta = ReadQueueFile(meta_path, kMaxMetaBytes);
  // A meta file that exists but cannot be read counts as found too, so that the claim removes it.
  r.meta_found = meta.state != EQueueFile::Missing;
  if (meta.state == EQueueFile::NotRegular) return Refuse(error, "the meta file is not a regular file");
  if (r.meta_found && meta.state != EQueueFile::Read) {
    return refuse_answered(kMetaRefusedReply, "the meta file cannot be read whole");
  }
  // A model file that is too large or unreadable does not stop the request; its text is empty and
  // so is the model name.
  const TQueueFile model = ReadQueueFile(model_path, kMaxModelBytes);
  if (model.state == EQueueFile::NotRegular) return Refuse(error, "the model file is not a regular file");
  if (r.meta_found) ReadMeta(meta.text, r);
  // These defaults cover both a missing meta file and an empty value, and they must come before
  // the name check and FillPaths: an empty project would otherwise name the root folder itself.
  r.project = OrDefault(r.project, "default");
  r.chat = OrDefault(r.chat, "default");
  r.claude_model = OrDefault(r.claude_model, "sonnet");
  r.gemini_model = OrDefault(r.gemini_model, "auto");
  if (r.req_root.empty()) r.req_root = o.root;

  const char* unsafe = !IsSafeName(r.project) ? "project name is not allowed"
                       : !IsSafeName(r.chat)  ? "chat name is not allowed"
                                              : nullptr;
  if (unsafe) return refuse_answered(kNameRefusedReply, unsafe);

  const bool claude = o.agent == "claude", gemini = o.agent == "gemini";
  // Agents other than claude and gemini get empty controls, whatever the meta file says.
  const std::string effort_text = claude ? r.claude_effort : gemini ? r.gemini_effort : "";
  const std::string args_text = claude ? r.claude_args : gemini ? r.gemini_args : "";
  std::string effort, args;
  // The decoding must stay the left operand: with the two swapped, a lenient call would skip it
  // and lose good controls. After a failure a lenient call goes on with the empty text.
  if (!DecodeControl(effort_text, effort) && !lenient) {
    return Refuse(error, "effort control is not clean base64");
  }
  if (!DecodeControl(args_text, args) && !lenient) {
    return Refuse(error, "args control is not clean base64");
  }
  effort = StripNulsTrimLf(effort);
  // Arguments with a character outside the allowed set are dropped without an error, with or
  // without lenient.
  if (HasCleanArgsLine(args)) r.extra_cli_args = StripNulsTrimLf(args);
  // The effort text goes straight before the prompt; no separator is added.
  if (!effort.empty()) prompt.text = effort + prompt.text;
  r.model = StripNulsTrimLf(model.text);

  // Written before the claim, so if this throws the queue files are still there for another
  // attempt.
  if (!o.prompt_out.empty()) WriteFileText(o.prompt_out, prompt.text);
  if (!ClaimQueueFiles(o.prompt_file, meta_path, r.meta_found, model_path)) {
    // The copy belongs to a request that must not run, so it goes as well.
    if (!o.prompt_out.empty()) ::unlink(o.prompt_out.c_str());
    return Refuse(error, kWithdrawnError);
  }
  r.prompt = StripNulsTrimLf(prompt.text);
  FillPaths(o, r);
  result = std::move(r);
  return 0;
}

int IntakeCommand(const TIntakeOptions& options, std::string& text, std::string& error) {
  text.clear();
  TIntakeResult r;
  // The assignments below do not carry the prompt, so without a file for it the caller would have
  // no way to get it.
  if (options.prompt_out.empty()) {
    error = "missing option";
    return 2;
  }
  const int code = IntakeRequest(options, false, r, error);
  if (code != 0) return code;
  AppendAssignment(text, "TOKEN", r.token);
  AppendAssignment(text, "OUT_FILE", r.out_file);
  AppendAssignment(text, "DONE_FILE", r.done_file);
  AppendAssignment(text, "META_FILE", r.meta_file);
  AppendAssignment(text, "META_FOUND", r.meta_found ? "1" : "0");
  AppendAssignment(text, "PROJECT", r.project);
  AppendAssignment(text, "CHAT_NAME", r.chat);
  AppendAssignment(text, "CLAUDE_MODEL", r.claude_model);
  AppendAssignment(text, "GEMINI_MODEL", r.gemini_model);
  AppendAssignment(text, "CLAUDE_EFFORT", r.claude_effort);
  AppendAssignment(text, "GEMINI_EFFORT", r.gemini_effort);
  // Passed on still encoded, as its name says; the decoded arguments follow as EXTRA_CLI_ARGS.
  AppendAssignment(text, "CLAUDE_ARGS_B64", r.claude_args);
  AppendAssignment(text, "GEMINI_ARGS_B64", r.gemini_args);
  AppendAssignment(text, "REQ_ROOT", r.req_root);
  AppendAssignment(text, "REQ_DATA", r.req_data);
  AppendAssignment(text, "REQ_WEB", r.req_web);
  AppendAssignment(text, "RAG_B64", r.rag);
  // Without a meta file these three are not printed at all, so a shell that evaluates the text
  // keeps the values it had. The other fields are assigned even when empty.
  if (r.meta_found) {
    AppendAssignment(text, "MA_STYLE", r.style);
    AppendAssignment(text, "MA_MODE", r.mode);
    AppendAssignment(text, "REQ_IMAGES", r.images);
  }
  AppendAssignment(text, "MODEL", r.model);
  AppendAssignment(text, "EXTRA_CLI_ARGS", r.extra_cli_args);
  AppendAssignment(text, "PROJECT_DIR", r.project_dir);
  AppendAssignment(text, "CHAT_FILE", r.chat_file);
  return 0;
}

int IntakeMode(const TModeContext& context) {
  std::string text, error;
  const int code = IntakeCommand(FillIntakeOptions(context.params), text, error);
  ReportMessage("vlmengine intake: ", error);
  // Printed on success alone, so a shell gets the full set of assignments or none.
  if (code == 0) std::cout << text << std::flush;
  return code;
}

std::string MetaValue(std::string_view text, std::string_view key) {
  // Blanks without the line feed: key, colon and value have to stand on one line.
  const std::string blanks = "[ \\t\\x0B\\f\\r]*";
  const TRegex pattern("\"" + TRegex::Escape(key) + "\"" + blanks + ":" + blanks + "\"[^\"]*\"");
  size_t from = 0;
  while (from <= text.size()) {
    size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(from, eol - from);
    size_t begin = 0, end = 0;
    if (pattern.Search(line, begin, end)) {
      // The match ends just after the closing quote, so the search for the opening one starts two
      // characters back. For "chat":"ab" end is 11, open is 7 and the value is the two characters
      // from 8; an empty value gives length 0.
      const size_t open = line.rfind('"', end - 2);
      // JSON writers such as PHP's put a backslash before a slash by default, which would spoil
      // paths. No other escape is undone.
      return ReplaceAllText(line.substr(open + 1, end - 1 - (open + 1)), "\\/", "/");
    }
    if (eol == text.size()) break;
    from = eol + 1;
  }
  // A missing key looks the same as an empty value.
  return {};
}

bool DecodeBase64Strict(std::string_view text, std::string& bytes) {
  bytes.clear();
  // Empty text passes this test and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  uint32_t bits = 0;
  int pending = 0, padding = 0;
  for (const char c : text) {
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    // Padding may stand only at the end, so a character after "=" makes the text invalid.
    if (padding > 0) return false;
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else return false;
    // "TWE=" runs as follows: 19 and 22 give 19 * 64 + 22 = 1238 with 12 bits pending, and 1238 >>
    // 4 = 77 is "M"; adding 4 leaves 10 pending, whose top eight are 97, "a". Used bits simply
    // shift out at the top of the unsigned value.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  return true;
}

// A list of what may pass, not of what may not: "--name x_1" is accepted, while quotes, "$", ";"
// or a tab reject the whole text. Empty text is rejected too.
bool HasCleanArgsLine(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool allowed = c == '\n' || c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' ||
                         c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!allowed) return false;
  }
  return true;
}

std::string StripNulsTrimLf(std::string_view text) { return CleanText(text); }

// The value is quoted for the shell but the name is not, so it must be a valid variable name.
void AppendAssignment(std::string& text, const std::string& name, const std::string& value) {
  text += name + "=" + ShellSingleQuote(value) + "\n";
}

bool IsSafeName(std::string_view name) {
  // Two dots are refused anywhere, even in "a..b"; a single dot passes. The empty name passes as
  // well, which is why IntakeRequest fills in "default" first.
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would count as below
    // 0x20; the cast lets such names through.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}
