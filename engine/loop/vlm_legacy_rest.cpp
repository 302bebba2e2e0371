// Local chat and Gemini REST turns of vlm_legacy.
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_http.hpp"
#include "core/vlm_https.hpp"
#include "core/vlm_proc.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_looputil.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

// It ends without a slash because RunGemini appends "/v1beta/models/..." to it directly.
const char kGeminiDefaultBase[] = "https://generativelanguage.googleapis.com";

namespace {

// A pull may fetch gigabytes; it still gets an end.
const int32_t kPullTimeoutS = 3600;
// Bounds what TLocalChat keeps of an answer for its error line; the reply file itself is not cut
// by it.
const size_t kErrorBodyBytes = 65536;

int32_t g_pull_timeout_s = kPullTimeoutS;

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An option given with an empty value counts as absent, so the caller gets the default in both
// cases.
std::string OptionOr(const TParams& p, const char* name, const char* def) {
  std::string value = GetOption(p, name, "");
  return value.empty() ? def : value;
}

// The descriptors come from OpenFile and do not block, so the write carries its own deadline, ten
// seconds from now. An empty text returns before any system call, which lets OnLine pass on lines
// that hold no answer text.
void WriteToFd(int fd, std::string_view text, const std::string& path) {
  if (text.empty()) return;
  const TWriteResult w = WriteAll(fd, text, NowMs() + 10000);
  if (w.status != EWrite::Ok) throw EFileError("cannot write " + path + ": " + ErrnoText(w.err));
}

// The shared flags make the open fail on a symbolic link as the last path part, and on a FIFO
// without a reader instead of hanging there. The mode counts for a newly created file alone and is
// cut by the umask.
UniqueFd OpenFile(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode));
  if (!fd.Valid()) throw EFileError("cannot open " + path + ": " + ErrnoText());
  return fd;
}

// Written anew, private to the user whatever the umask.
void WritePrivateFile(const std::string& path, std::string_view text) {
  UniqueFd fd = OpenFile(path, O_TRUNC, 0600);
  // The mode given to open does nothing for a file that already exists, so it is set again here,
  // before the text goes in. A file left with mode 0644 is thus private by the time it holds
  // anything.
  if (::fchmod(fd.Get(), 0600) != 0) throw EFileError("cannot chmod " + path + ": " + ErrnoText());
  WriteToFd(fd.Get(), text, path);
}

// The server's own words from an error body: {"error": "..."} or
// {"error": {"message": "..."}}.
std::string ServerMessage(const std::string& body) {
  // A body that is not a JSON object, or holds no message string, gives an empty text; the callers
  // then fall back to the bare status.
  Json value;
  if (!TryParseJson(body, value) || !value.is_object()) return {};
  const Json* err = JsonMember(value, "error");
  if (err && err->is_string()) return err->get<std::string>();
  const Json* message = err && err->is_object() ? JsonMember(*err, "message") : nullptr;
  return message && message->is_string() ? message->get<std::string>() : std::string();
}

// Status 404 with the body {"error": "no such model"} gives "HTTP 404: no such model"; with an
// unreadable body it gives "HTTP 404".
std::string StatusText(int32_t status, const std::string& body) {
  const std::string message = ServerMessage(body);
  return "HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message);
}

// Asks the server for its local models. A server that cannot be reached within five seconds or
// answers oddly also counts as "not listed", so RunLocalChat goes on to a pull.
bool ModelListed(const std::string& base, const std::string& model) {
  const THttpsResult answer = HttpsRequest({.method = "GET", .url = base + "/api/tags", .timeout_s = 5});
  Json list;
  if (!answer.OK || answer.Status != 200 || !TryParseJson(answer.Body, list) || !list.is_object()) {
    return false;
  }
  const Json* models = JsonMember(list, "models");
  if (!models || !models->is_array()) return false;
  for (const Json& entry : *models) {
    const Json* name = JsonMember(entry, "name");
    if (!name || !name->is_string()) continue;
    const std::string text = name->get<std::string>();
    // Ollama lists a model pulled without a tag under ":latest", so a request for "abc" has to
    // match the entry "abc:latest" too.
    if (text == model || text == model + ":latest") return true;
  }
  return false;
}

// False when the pull was stopped by AbortRequested.
bool PullModel(const TLocalChatOptions& o) {
  std::cout << "[" + o.agent_tag + "] pulling " + o.model + " (first use) \xE2\x80\xA6\n" << std::flush;
  TProcRequest request;
  request.program = "ollama";
  request.args = {"pull", o.model};
  request.timeout_s = g_pull_timeout_s;
  request.death_signal = SIGKILL;
  request.cancel = [] { return AbortRequested.load(); };
  // A pull that failed or ran out of time still returns true: the chat turn is then tried anyway,
  // and its own failure is what the reply reports.
  return !RunProcess(request).cancelled;
}

// Receives the streamed answer, one complete line at a time.
class TLocalChat {
 public:
  TLocalChat(int reply_fd, const std::string& path, bool openai) : reply_fd_(reply_fd), path_(path), openai_(openai) {}

  void OnLine(const std::string& line) {
    // Keeps the start of the raw answer, since the body of a refused request arrives through this
    // same callback and StatusText needs it afterwards. The line feed put back lets a JSON error
    // spread over several lines parse again.
    if (raw_.size() < kErrorBodyBytes) raw_ += line.substr(0, kErrorBodyBytes - raw_.size()) + "\n";
    WriteToFd(reply_fd_, LineText(line), path_);
  }
  static bool Cancelled() { return AbortRequested.load(); }
  const std::string& Raw() const { return raw_; }

 private:
  // Turns one line of the stream into reply text. In the OpenAI style a line counts when it begins
  // with "data: ", so data: {"choices":[{"delta":{"content":"Hi"}}]} gives "Hi", while blank lines
  // and the closing [DONE] give nothing. In the Ollama style the whole line is the JSON object.
  std::string LineText(const std::string& line) const {
    std::string_view payload = line;
    if (openai_) {
      if (payload.substr(0, 6) != "data: ") return {};
      payload.remove_prefix(6);
      if (payload == "[DONE]") return {};
    }
    Json value;
    if (!TryParseJson(payload, value) || !value.is_object()) return {};
    return openai_ ? OpenAiText(value) : OllamaText(value);
  }
  static std::string OpenAiText(const Json& value) {
    const Json* choices = JsonMember(value, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return {};
    const Json* delta = JsonMember((*choices)[0], "delta");
    if (!delta || !delta->is_object()) return {};
    const Json* content = JsonMember(*delta, "content");
    return IsJsonSet(content) ? JsonValueText(*content) : std::string();
  }
  static std::string OllamaText(const Json& value) {
    const Json* message = JsonMember(value, "message");
    // A message that is set but is no object ends the search; a null message, or one without
    // content, falls through to the error test.
    if (message && !message->is_null()) {
      if (!message->is_object()) return {};
      const Json* content = JsonMember(*message, "content");
      if (IsJsonSet(content)) return JsonValueText(*content);
    }
    const Json* err = JsonMember(value, "error");
    // An error can arrive in the middle of a stream whose status was already 200. It becomes part
    // of the reply text here, and does not by itself make RunLocalChat return 1.
    if (IsJsonSet(err) && err->is_string()) return "[ollama: " + err->get<std::string>() + "]";
    return {};
  }

  int reply_fd_;
  std::string path_;
  bool openai_;
  std::string raw_;  // the answer's first lines, for the error line
};

bool ReadHistory(const TLocalChatOptions& o, Json& history, std::string& error) {
  // Without a history file the conversation starts empty. A named file that yields no text is
  // refused, as is JSON of another kind than an array.
  const std::string text = o.history_file.empty() ? "[]" : ReadFileIfPresent(o.history_file);
  if (TrimControls(text).empty() || !TryParseJson(text, history)) {
    error = "history is not valid JSON";
    return false;
  }
  if (!history.is_array()) {
    error = "history is not a JSON array";
    return false;
  }
  return true;
}

// The order is the conversation's: system prompt, earlier turns as the history file has them, then
// the new user turn. JSON text has to be UTF-8, so the file texts and the model name are repaired
// before they go in.
Json ChatRequest(const TLocalChatOptions& o, const Json& history) {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", RepairUtf8(ReadFileIfPresent(o.system_file))}});
  for (const Json& entry : history) messages.push_back(entry);
  messages.push_back(Json{{"role", "user"}, {"content", RepairUtf8(ReadFileIfPresent(o.user_file))}});
  return Json{{"model", RepairUtf8(o.model)}, {"stream", true}, {"messages", messages}};
}

// An empty result means success. The time limit is tested first, so a run that hit it is reported
// as "timed out after 300 s" and not by its transport error or status.
std::string OllamaFailure(const THttpResult& result, const TLocalChat& chat, int32_t timeout) {
  if (result.timed_out) return "timed out after " + std::to_string(timeout) + " s";
  if (!result.error.empty()) return result.error;
  if (result.status != 200) return StatusText(result.status, chat.Raw());
  return {};
}

// Joins the text parts of the first candidate, each closed by a line feed: parts "a" and "b" give
// "a\nb\n". Without candidates it gives an error line instead. An answer of an unexpected shape
// gives an empty text, which RunGemini then explains through EmptyReason.
std::string GeminiAnswer(const Json& body) {
  if (body.is_null()) return "[GEMINI ERROR] no response\n";
  if (!body.is_object()) return {};
  const Json* candidates = JsonMember(body, "candidates");
  if (!IsJsonSet(candidates)) {
    const Json* err = JsonMember(body, "error");
    const Json* message = err && err->is_object() ? JsonMember(*err, "message") : nullptr;
    if (!IsJsonSet(message)) return "[GEMINI ERROR] no response\n";
    return message->is_string() ? "[GEMINI ERROR] " + message->get<std::string>() + "\n" : "";
  }
  if (!candidates->is_array() || candidates->empty() || !(*candidates)[0].is_object()) return {};
  const Json* content = JsonMember((*candidates)[0], "content");
  const Json* parts = content && content->is_object() ? JsonMember(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return {};
  std::string text;
  for (const Json& part : *parts) {
    // A part that is no object ends the reading, but the text gathered before it is kept.
    if (!part.is_object()) break;
    const Json* piece = JsonMember(part, "text");
    if (IsJsonSet(piece)) text += JsonText(piece) + "\n";
  }
  return text;
}

// Says why an answer held no text. A candidate that stopped early names its cause in finishReason,
// for example "MAX_TOKENS"; without one the reason is "empty response".
std::string EmptyReason(const Json& body) {
  if (!body.is_object()) return {};
  const Json* candidates = JsonMember(body, "candidates");
  if (!IsJsonSet(candidates)) return "empty response";
  if (!candidates->is_array()) return {};
  if (candidates->empty() || (*candidates)[0].is_null()) return "empty response";
  const Json& first = (*candidates)[0];
  if (!first.is_object()) return {};
  const Json* reason = JsonMember(first, "finishReason");
  return IsJsonSet(reason) ? JsonText(reason) : "empty response";
}

bool ParsedBody(const std::string& text, Json& body) {
  // No value at all is told apart from a JSON null by `body` being discarded.
  if (TrimControls(text).empty() || !TryParseJson(text, body)) {
    body = Json::value_t::discarded;
    return false;
  }
  return true;
}

}  // namespace

bool FillLocalChatOptions(const TParams& p, TLocalChatOptions& o, std::string& complaint) {
  // The record is reset first, so a reused one carries nothing over from an earlier call.
  o = TLocalChatOptions{};
  o.base = WithoutTrailingSlashes(OptionOr(p, "--base", "http://127.0.0.1:11434"));
  o.flavour = OptionOr(p, "--style", "ollama");
  o.model = GetOption(p, "--model", "");
  o.system_file = GetOption(p, "--system-file", "");
  o.history_file = GetOption(p, "--history-file", "");
  o.user_file = GetOption(p, "--user-file", "");
  o.out = GetOption(p, "--out", "");
  o.agent_tag = OptionOr(p, "--agent-uc", "AGENT");
  o.timeout = IntOption(p, "--timeout", 300);
  if (o.system_file.empty() || o.user_file.empty() || o.out.empty() || o.model.empty()) {
    complaint = "localchat needs --model --system-file --user-file --out";
    return false;
  }
  return true;
}

bool FillGeminiOptions(const TParams& p, TGeminiOptions& o, std::string& complaint) {
  o = TGeminiOptions{};
  o.base = WithoutTrailingSlashes(OptionOr(p, "--base", kGeminiDefaultBase));
  o.model = GetOption(p, "--model", "");
  o.prompt_file = GetOption(p, "--prompt-file", "");
  o.out = GetOption(p, "--out", "");
  o.ca_file = GetOption(p, "--ca-file", "");
  o.resolve = GetOption(p, "--resolve", "");
  o.timeout = IntOption(p, "--timeout", 180);
  if (o.model.empty() || o.prompt_file.empty() || o.out.empty()) {
    complaint = "gemini needs --model --prompt-file --out";
    return false;
  }
  return true;
}

void LimitPullTimeForTest(int32_t seconds) { g_pull_timeout_s = seconds > 0 ? seconds : kPullTimeoutS; }

void AppendFileText(const std::string& path, std::string_view text) {
  if (text.empty()) return;
  UniqueFd fd = OpenFile(path, O_APPEND, 0666);
  WriteToFd(fd.Get(), text, path);
}

int RunLocalChat(const TLocalChatOptions& o, std::string& error) {
  error.clear();
  if (!IsNonFolder(o.system_file)) return error = "system prompt file not found", 2;
  if (!IsNonFolder(o.user_file)) return error = "user prompt file not found", 2;
  // PullModel passes the name as an argument to the ollama program, which would read a leading "-"
  // as an option.
  if (!o.model.empty() && o.model[0] == '-') {
    return error = "model names must not begin with \"-\": " + o.model, 2;
  }
  Json history;
  if (!ReadHistory(o, history, error)) return 2;
  const Json request = ChatRequest(o, history);
  // The request holds the system prompt and the conversation, so its copy beside the reply goes
  // through WritePrivateFile.
  WritePrivateFile(o.out + ".payload", PrettyJson(request, 0));
  WritePrivateFile(o.out + ".err", "");
  // Any style other than "openai" is treated as Ollama.
  const bool openai = o.flavour == "openai";
  // The pull comes before the reply file is opened with O_TRUNC, so a run cancelled during the
  // pull leaves an earlier reply as it was. An OpenAI-style server is never asked to pull.
  if (!openai && !ModelListed(o.base, o.model) && !PullModel(o)) return 130;
  UniqueFd reply = OpenFile(o.out, O_TRUNC, 0666);
  TLocalChat chat(reply.Get(), o.out, openai);
  const THttpResult result = HttpPostStream({.url = o.base + (openai ? "/v1/chat/completions" : "/api/chat"),
                                             .body = WriteJson(request),
                                             .timeout_s = o.timeout,
                                             .on_line = [&chat](const std::string& line) { chat.OnLine(line); },
                                             .cancel = [] { return TLocalChat::Cancelled(); },
                                             .drop_partial = true});
  // Tested before the failures, so that a cancelled turn keeps the part of the answer already
  // written and gets no error line.
  if (result.cancelled) return 130;
  const std::string failure = OllamaFailure(result, chat, o.timeout);
  if (failure.empty()) return 0;
  // The body of a refused request is no answer: the reply holds the reason.
  if (::ftruncate(reply.Get(), 0) != 0 || ::lseek(reply.Get(), 0, SEEK_SET) != 0) {
    throw EFileError("cannot truncate " + o.out + ": " + ErrnoText());
  }
  // The offset is back at 0 by now; truncating alone would have left it behind the old text, and
  // this line would follow a gap of zero bytes.
  WriteToFd(reply.Get(), "[OLLAMA ERROR] " + failure + "\n", o.out);
  return 1;
}

int RunGemini(const TGeminiOptions& o, std::string& error) {
  error.clear();
  const char* key = std::getenv("GEMINI_API_KEY");
  // An empty variable counts as no key. This test and the next two return 2 before anything is
  // sent or the reply is touched.
  if (key == nullptr || *key == '\0') return error = "no API key (GEMINI_API_KEY)", 2;
  if (!IsNonFolder(o.prompt_file)) return error = "prompt file not found", 2;
  if (o.out.empty()) return error = "no output file", 2;
  // The body has the shape {"contents":[{"parts":[{"text":"..."}]}]}. The explicit Json::array
  // calls keep the one-element lists arrays.
  const Json request = {
      {"contents",
       Json::array({Json{{"parts", Json::array({Json{{"text", RepairUtf8(ReadFileIfPresent(o.prompt_file))}}})}}})}};
  const THttpsResult answer =
      HttpsRequest({.method = "POST",
                    .url = o.base + "/v1beta/models/" + o.model + ":generateContent",
                    .body = WriteJson(request),
                    .headers = {"Content-Type: application/json", std::string("x-goog-api-key: ") + key},
                    .timeout_s = o.timeout,
                    .ca_file = o.ca_file,
                    .connect_address = o.resolve});
  if (!answer.OK) {
    AppendFileText(o.out, "[GEMINI ERROR] " + answer.Error + "\n");
    return 1;
  }
  if (answer.Status < 200 || answer.Status > 299) {
    const std::string message = ServerMessage(answer.Body);
    // The server's own message stands alone when there is one; otherwise the line names the
    // status, as in "HTTP 503".
    AppendFileText(o.out, "[GEMINI ERROR] " + (message.empty() ? StatusText(answer.Status, "") : message) + "\n");
    return 1;
  }
  Json body;
  // The result is not needed: a body that did not parse is marked as discarded, and the lines
  // below test that.
  ParsedBody(answer.Body, body);
  AppendFileText(o.out, body.is_discarded() ? std::string() : GeminiAnswer(body));
  // The size is that of the whole file, so text from before this call also keeps the reason from
  // being added. The exit code stays 0 in either case, since the service did answer.
  if (FileSizeOf(o.out) == 0) {
    AppendFileText(o.out, "[GEMINI ERROR] " + (body.is_discarded() ? "" : EmptyReason(body)) + "\n");
  }
  return 0;
}

int LocalChatMode(const TModeContext& context) {
  TLocalChatOptions options;
  // Both lambdas share the options of this frame: the first fills them, the second runs on them,
  // so they have to live until RunSignalledMode returns.
  return RunSignalledMode(
      "vlmengine localchat: ",
      [&](std::string& complaint) { return FillLocalChatOptions(context.params, options, complaint); },
      [&](std::string& error) { return RunLocalChat(options, error); });
}

int GeminiMode(const TModeContext& context) {
  TGeminiOptions options;
  return RunSignalledMode(
      "vlmengine gemini: ",
      [&](std::string& complaint) { return FillGeminiOptions(context.params, options, complaint); },
      [&](std::string& error) { return RunGemini(options, error); });
}
