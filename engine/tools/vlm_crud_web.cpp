/*
 * Turns a FETCH, SEARCH, WORKER or TOOL command into requests to the web app at the run's base URL
 * and writes the answers as result lines. FETCH and SEARCH go through AskSearchPage and pick
 * fields out of the answer as text, piece by piece. WORKER and TOOL post a JSON body through
 * CrudHttp and read the parsed answer; WORKER first looks up a model for its provider. Failures of
 * the exchange become [CRUD:ERR] lines, while RefuseCrud in CrudWorker throws and ends the
 * command.
 */
#include "tools/vlm_crud_web.hpp"

#include "common/text_util.hpp"
#include "common/utf8.hpp"
#include "core/vlm_https.hpp"
#include "tools/vlm_crud_json.hpp"
#include "tools/vlm_text.hpp"

#include <vector>

namespace {

constexpr int kMaxRedirects = 20;
// Counted in characters, unlike the two tool limits below, which count bytes and may cut inside a
// character.
constexpr size_t kWorkerChars = 4096;
constexpr size_t kToolPageBytes = 160;
constexpr size_t kToolLogBytes = 400;
const char kDot[] = " \xC2\xB7 ";  // " · "

bool IsUnderBase(const TCrudRun& run, const std::string& url) { return url.starts_with(run.base_url + "/"); }

std::vector<std::string> HeadersFor(const TCrudRun& run, const std::string& url, bool internal, bool json_body) {
  std::vector<std::string> headers;
  // Key and user go together: if either is empty, neither header is sent. The address tested is
  // that of the current hop, not the one first asked for.
  if (internal && IsUnderBase(run, url) && !run.internal_key.empty() && !run.internal_user.empty()) {
    headers.push_back("X-Velmora-Internal: " + run.internal_key);
    headers.push_back("X-Velmora-User: " + run.internal_user);
  }
  if (json_body) headers.push_back("Content-Type: application/json");
  return headers;
}

// The next address of a redirect, or "" when the location is unusable.
std::string RedirectTarget(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (!location.starts_with('/')) return "";
  const size_t scheme_end = current.find("://");
  const size_t path_start = scheme_end == std::string::npos ? std::string::npos : current.find('/', scheme_end + 3);
  return current.substr(0, path_start) + location;
}

// Web text goes into replies and chat files, which must stay UTF-8.
void EmitWebLine(TCrudRun& run, const std::string& line) { run.EmitLine(SanitizeUtf8(line)); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs of spaces and line feeds, the end counting as one, become one space.
std::string SqueezeRuns(const std::string& text) {
  std::string out;
  bool in_run = false;
  // The added line feed makes the result end in one space: "a \n b" becomes "a b ". Tabs and
  // carriage returns pass through unchanged.
  for (char c : text + "\n") {
    const bool blank = c == ' ' || c == '\n';
    if (blank && in_run) continue;
    out += blank ? ' ' : c;
    in_run = blank;
  }
  return out;
}

std::string FindWorkerModel(const std::string& models, const std::string& provider) {
  // The match is literal, so "model" must follow "provider" directly, with no blanks between.
  const std::string needle = "\"provider\":\"" + provider + "\",\"model\":\"";
  for (size_t at = PosFrom(needle, models, 1); at != 0; at = PosFrom(needle, models, at + 1)) {
    // Positions from PosFrom count from 1, with 0 for no match, hence the minus one. An entry
    // whose model is empty is passed over and the search goes on with the next.
    const size_t from = at - 1 + needle.size();
    const size_t quote = models.find('"', from);
    if (quote != std::string::npos && quote > from) return models.substr(from, quote - from);
  }
  return "";
}

bool HasRegexByte(const std::string& text) { return text.find_first_of("$()*+.?[\\]^{|}") != std::string::npos; }

}  // namespace

TCrudHttpResult CrudHttp(const TCrudRun& run, const TCrudHttpRequest& request) {
  // The names bind by position, not by name. Reordering the fields of TCrudHttpRequest would
  // silently swap the three flags, which are all bool.
  const auto& [url, timeout_s, body, post, follow_redirects, internal] = request;
  std::string current = url;
  std::string method = post ? "POST" : "GET";
  for (int redirects = 0;; ++redirects) {
    const bool with_body = method == "POST";
    // Every hop gets the whole time limit again, so a followed chain can take longer than
    // timeout_s.
    THttpsResult answer = HttpsRequest({.method = method,
                                        .url = current,
                                        .body = with_body ? body : "",
                                        .headers = HeadersFor(run, current, internal, with_body),
                                        .timeout_s = timeout_s});
    if (!answer.OK) return {};
    // Returned as complete, whatever its status: a 404 page gives ok = true with its body. At most
    // 21 requests are made; a redirect in answer to the last one is handed back as it is.
    if (!follow_redirects || answer.Status < 300 || answer.Status >= 400 || answer.Location.empty() ||
        redirects == kMaxRedirects) {
      return {true, std::move(answer.Body), answer.Status, answer.ContentType};
    }
    current = RedirectTarget(current, answer.Location);
    if (current.empty()) return {};
    // From here with_body is false, so the body and its Content-Type are dropped as well.
    method = "GET";
  }
}

std::string CrudHttpGet(const TCrudRun& run, const std::string& url, int32_t timeout_s) {
  // The status is lost here: an error page's body comes back like any other text, and a failed
  // exchange looks the same as an empty body.
  return CrudHttp(run, {.url = url, .timeout_s = timeout_s, .internal = true}).text;
}

namespace {

// The search page's answer for the argument (encoded into the query after
// `query_start`), trailing line feeds removed; "" after the no-response line.
std::string AskSearchPage(TCrudRun& run, const char* command, const std::string& query_start,
                          const std::string& argument, bool space_as_plus, int32_t timeout_s) {
  // An argument such as "-n" is sent as an empty value, though the error line below still quotes
  // it as written.
  const std::string value =
      PercentEncode(StripTrailingLineFeeds(IsEchoOption(argument) ? "" : argument), space_as_plus);
  const std::string text =
      StripTrailingLineFeeds(CrudHttpGet(run, run.base_url + "/search.php?" + query_start + value, timeout_s));
  if (text.empty()) {
    run.EmitLine("[CRUD:ERR] " + std::string(command) + " " + Quoted(argument) + kCrudDash + "no response");
  }
  return text;
}

}  // namespace

void CrudFetch(TCrudRun& run, const std::string& argument) {
  const std::string text = AskSearchPage(run, "FETCH", "action=fetch&url=", argument, false, 20);
  if (text.empty()) return;
  run.EmitLine("[CRUD:INFO] FETCH " + argument + ":");
  for (const std::string& line : SplitByText("\n", text)) {
    // The answer is not parsed as JSON but scanned line by line; only lines with a "text" key give
    // output.
    if (line.find("\"text\"") == std::string::npos) continue;
    std::string v = JsonFieldRest(line, "text");
    v = ReplaceAllText(v, "\\n", "\n");
    v = ReplaceAllText(v, "\\t", "\t");
    v = ReplaceAllText(v, "\\\"", "\"");
    // Doubled backslashes come last, so that the single ones this leaves are not taken by the
    // steps above as the start of another escape.
    v = ReplaceAllText(v, "\\\\", "\\");
    EmitWebLine(run, CutClosingQuote(v));
  }
  run.EmitLine("");
}

void CrudSearch(TCrudRun& run, const std::string& argument) {
  const std::string text = AskSearchPage(run, "SEARCH", "action=search&n=5&q=", argument, true, 12);
  if (text.empty()) return;
  run.EmitLine("[CRUD:INFO] SEARCH " + Quoted(argument) + ":");
  std::string title, url;
  int n = 0;
  // Title and URL are held until a snippet piece prints the result, so the snippet has to come
  // after them. {"title":"T","url":"U","snippet":"S"} splits into three pieces, and the third
  // writes "1. T", "   U", "   S" and a blank line.
  for (const std::string& piece : SplitByText(",", text + "\n")) {
    if (piece.find("\"title\"") != std::string::npos) {
      title = JsonFieldValue(piece, "title");
      // Counts titles, not printed results: an entry without a "snippet" key prints nothing but
      // still uses up its number.
      ++n;
    }
    if (piece.find("\"url\"") != std::string::npos) url = JsonFieldValue(piece, "url");
    if (piece.find("\"snippet\"") == std::string::npos) continue;
    const std::string snippet = JsonFieldValue(piece, "snippet");
    EmitWebLine(run, std::to_string(n) + ". " + title);
    EmitWebLine(run, "   " + url);
    if (!snippet.empty()) EmitWebLine(run, "   " + snippet);
    run.EmitLine("");
  }
}

void CrudWorker(TCrudRun& run, const std::string& provider, const std::string& task, const std::string& prompt) {
  // Tested before the first request, so a refused provider name sends nothing.
  if (HasRegexByte(provider)) {
    RefuseCrud("a provider name that is a regular expression in the reference");
  }
  const std::string models = StripTrailingLineFeeds(CrudHttpGet(run, run.base_url + "/workers.php?action=models", 6));
  const std::string model = FindWorkerModel(models, provider);
  // A failed or empty model list also ends here, since the search in an empty text finds nothing.
  if (model.empty()) {
    run.EmitLine("[CRUD:ERR] WORKER " + provider + kCrudDash +
                 "no enabled model. Configure provider via WORKERS settings.");
    return;
  }
  // JsonStringLiteral supplies the quotes around each value, so none are written here.
  const std::string body = "{\"provider\":" + JsonStringLiteral(provider) + ",\"model\":" + JsonStringLiteral(model) +
                           ",\"task\":" + JsonStringLiteral(task) + ",\"prompt\":" + JsonStringLiteral(prompt) +
                           ",\"extra\":{}}";
  const std::string answer = StripTrailingLineFeeds(CrudHttp(run, {.url = run.base_url + "/workers.php?action=invoke",
                                                                   .timeout_s = 90,
                                                                   .body = body,
                                                                   .post = true,
                                                                   .internal = true})
                                                        .text);
  if (answer.empty()) {
    run.EmitLine("[CRUD:ERR] WORKER " + provider + kCrudDash + "no response");
    return;
  }
  const std::optional<Json> obj = ParseJsonContainer(answer);
  if (!obj || JsonScalarText(obj, "ok", "false") != "true") {
    // An answer that does not parse leaves the reason empty; "unknown" stands for a parsed answer
    // without an "error" field.
    const std::string error = obj ? JsonScalarText(obj, "error", "unknown") : "";
    run.EmitLine("[CRUD:ERR] WORKER " + provider + kCrudDash + error);
    return;
  }
  const std::string kind = JsonScalarText(obj, "kind", "text");
  std::string out = StripTrailingLineFeeds(JsonScalarText(obj, "output", ""));
  // The output is written by EmitLine without the clean-up of EmitWebLine, and the count and cut
  // below work on characters, so invalid bytes are refused first.
  if (!IsValidUtf8(out)) RefuseCrud("a worker answer that is not valid UTF-8");
  const size_t chars = Utf8CharCount(out);
  // 5000 characters become the first 4096 and "... [truncated, 904 more chars]"; exactly 4096 stay
  // whole.
  if (chars > kWorkerChars) {
    out = Utf8Head(out, kWorkerChars) + "... [truncated, " + std::to_string(chars - kWorkerChars) + " more chars]";
  }
  run.EmitLine("[CRUD:INFO] WORKER " + provider + kDot + model + kDot + kind + ":");
  run.EmitLine(out);
  run.EmitLine("[CRUD:OK] %%WORKER_RESULT:" + provider + ":" + kind + ":done%%");
}

void CrudTool(TCrudRun& run, const std::string& tool, const std::string& preset, const std::string& input_field) {
  // Only the first bar splits: "a.png|-x 1|2" gives input "a.png" and extra arguments "-x 1|2".
  // Without a bar the whole field is the input.
  const size_t bar = input_field.find('|');
  const std::string input = input_field.substr(0, bar);
  const std::string extra = bar == std::string::npos ? "" : input_field.substr(bar + 1);
  const std::string body = "{\"tool\":" + JsonStringLiteral(tool) + ",\"preset\":" + JsonStringLiteral(preset) +
                           ",\"input\":" + JsonStringLiteral(input) + ",\"extra_args\":" + JsonStringLiteral(extra) +
                           ",\"project\":" + JsonStringLiteral(run.project) + "}";
  const std::string answer = StripTrailingLineFeeds(CrudHttp(run, {.url = run.base_url + "/tools.php?action=run",
                                                                   .timeout_s = 320,
                                                                   .body = body,
                                                                   .post = true,
                                                                   .internal = true})
                                                        .text);
  if (answer.empty()) {
    run.EmitLine("[CRUD:ERR] TOOL " + tool + kCrudDash + "no response");
    return;
  }
  const std::optional<Json> obj = ParseJsonContainer(answer);
  if (!obj) {
    // The page is squeezed before the cut, so the 160 bytes hold text rather than blank runs.
    // EmitWebLine cleans up after the cut, which may have split a character.
    EmitWebLine(run, "[CRUD:ERR] TOOL " + tool + kCrudDash +
                         "the tools page did not answer in the expected form (wrong address or "
                         "not signed in): " +
                         SqueezeRuns(answer).substr(0, kToolPageBytes));
    return;
  }
  if (JsonScalarText(obj, "ok", "false") == "true") {
    // Trailing line feeds must go because the value is also placed inside the %%TOOL_RESULT
    // marker, whose closing "%%" would otherwise land on a later line.
    const std::string out = StripTrailingLineFeeds(JsonScalarText(obj, "output", ""));
    const std::string size = StripTrailingLineFeeds(JsonScalarText(obj, "output_size", "0"));
    const std::string ms = StripTrailingLineFeeds(JsonScalarText(obj, "elapsed_ms", "0"));
    run.EmitLine("[CRUD:INFO] TOOL " + tool + kDot + preset + " done in " + ms + "ms (" + size + " bytes):");
    run.EmitLine("  Output: " + out);
    run.EmitLine("[CRUD:OK] %%TOOL_RESULT:" + tool + ":" + out + "%%");
    return;
  }
  const std::string error = JsonScalarText(obj, "error", "unknown");
  const std::string rc = JsonScalarText(obj, "rc", "-1");
  run.EmitLine("[CRUD:ERR] TOOL " + tool + kCrudDash + error + " (rc=" + rc + ")");
  std::string log = StripTrailingLineFeeds(JsonScalarText(obj, "log", "")) + "\n";
  // Stripped again because the cut at 400 bytes can leave a line feed at the end. An empty log
  // becomes empty again here and gets no line.
  log = StripTrailingLineFeeds(log.substr(0, kToolLogBytes));
  if (!log.empty()) EmitWebLine(run, "  Log: " + log);
}
