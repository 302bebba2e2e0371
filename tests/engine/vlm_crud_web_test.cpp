/*
 * Checks the HTTP client and the FETCH, SEARCH, WORKER and TOOL commands built on it against a
 * local stub in place of the web app. Each test gives the stub a handler, runs a command, then
 * looks at both sides: the request that arrived and the text added to the run's output. The client
 * tests fix when the internal headers may be sent and how redirects are followed. The command
 * tests fix the request bodies, how answers are shortened for display, and which bad answers give
 * an error line and which a refusal.
 */
#include "tools/vlm_crud_web.hpp"

#include "common/text_util.hpp"
#include "common/utf8.hpp"
#include "support/http_stub.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// A middle dot in UTF-8 with a space on each side, which parts the fields of a WORKER or TOOL
// heading.
const std::string kDot = " \xC2\xB7 ";

// The web app's endpoints: each test answers by the request's target.
struct WebApp {
  // Handlers often capture a test's locals by reference, so those must be declared before the
  // WebApp: locals are destroyed in reverse order, and the stub must be gone before what its
  // handler reads.
  explicit WebApp(HttpStub::Handler handler) : stub(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);
    run.base_url = stub.Url("/velmora");
    // HasInternalHeaders compares with this same key and user, so a change here must be made there
    // too.
    run.internal_key = std::string(64, 'k');
    run.internal_user = "alice";
    run.project = "demo";
  }
  std::string Out() { return std::exchange(run.out_text, ""); }
  // At least one request must have arrived, since back() on an empty list is undefined.
  HttpStubRequest Last() const { return stub.Requests().back(); }

  HttpStub stub;
  TCrudRun run;
};

bool HasInternalHeaders(const HttpStubRequest& r) {
  return r.Header("X-Velmora-Internal") == std::string(64, 'k') && r.Header("X-Velmora-User") == "alice";
}

// Not the opposite of HasInternalHeaders: one header alone, or a wrong value, fails that check but
// is still a leak. Tests that expect no headers must use this one.
bool HasAnyInternalHeader(const HttpStubRequest& r) {
  return !r.Header("X-Velmora-Internal").empty() || !r.Header("X-Velmora-User").empty();
}

TEST(CrudHttp, InternalHeadersOnlyUnderTheBaseUrl) {
  WebApp app([](const HttpStubRequest&) { return HttpStubReply::Status(200, "ok"); });
  struct Case {
    std::string url;
    bool key, user, internal, expected;
  };
  const std::string base = app.run.base_url;
  const std::string host = app.stub.Url("");
  // The headers need key, user and the internal flag together, and an address that continues the
  // base with a slash. "/velmorax" shares the base's letters but is another path, and the base
  // with nothing after it does not qualify either.
  const Case cases[] = {
      {base + "/search.php?q=1", true, true, true, true},
      {base + "/search.php", true, false, true, false},
      {base + "/search.php", false, true, true, false},
      {base + "/search.php", true, true, false, false},
      {host + "/other/velmora/x", true, true, true, false},
      {base + "x/search.php", true, true, true, false},
      {base, true, true, true, false},
  };
  for (const Case& c : cases) {
    app.run.internal_key = c.key ? std::string(64, 'k') : "";
    app.run.internal_user = c.user ? "alice" : "";
    const TCrudHttpResult r = CrudHttp(app.run, {.url = c.url, .timeout_s = 5, .internal = c.internal});
    EXPECT_TRUE(r.ok) << c.url;
    EXPECT_EQ(r.text, "ok");
    const HttpStubRequest req = app.Last();
    // One comparison serves both kinds of row: where headers are expected the full pair must be
    // present, and otherwise not even one may be.
    EXPECT_EQ(c.expected ? HasInternalHeaders(req) : HasAnyInternalHeader(req), c.expected)
        << c.url << " key " << c.key << " user " << c.user;
  }
}

TEST(CrudHttp, Redirects) {
  // Filled in once the stub is running, because its address is not known before. The handler holds
  // a reference and so sees the later value.
  std::string outside_url;
  WebApp app([&outside_url](const HttpStubRequest& r) {
    if (r.target == "/velmora/abs") return HttpStubReply::Status(302, "", "Location: " + outside_url + "\r\n");
    if (r.target == "/velmora/rel") return HttpStubReply::Status(301, "", "Location: /velmora/final\r\n");
    if (r.target == "/velmora/bare") return HttpStubReply::Status(302, "", "Location: final\r\n");
    if (r.target == "/out") return HttpStubReply::Status(302, "", "Location: /velmora/final\r\n");
    // Each hop leads to the next number without end, so only the client's own limit can stop the
    // chain.
    if (r.target.starts_with("/loop")) {
      const int n = std::stoi(r.target.substr(5));
      return HttpStubReply::Status(302, "hop " + std::to_string(n), "Location: /loop" + std::to_string(n + 1) + "\r\n");
    }
    // Echoing the method and body lets the test see what the last request of a chain carried.
    return HttpStubReply::Status(200, "final " + r.method + " " + r.body);
  });
  outside_url = app.stub.Url("/out");
  const std::string base = app.run.base_url;

  // After the 301 the POST is repeated as a GET, without its body or content type, as the echoed
  // "final GET " with nothing after it shows.
  TCrudHttpResult r = CrudHttp(
      app.run,
      {.url = base + "/rel", .timeout_s = 5, .body = "{}", .post = true, .follow_redirects = true, .internal = true});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "final GET ");
  std::vector<HttpStubRequest> reqs = app.stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].body, "");

  // Under the base, outside it, back under it: the headers follow the address.
  r = CrudHttp(app.run, {.url = base + "/abs", .timeout_s = 5, .follow_redirects = true, .internal = true});
  EXPECT_EQ(r.text, "final GET ");
  reqs = app.stub.Requests();
  // Two requests from the first call and three from this one, so 2, 3 and 4 are /abs, /out and
  // /final. The headers are decided anew at each hop: dropped for /out and sent again under the
  // base.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_TRUE(HasInternalHeaders(reqs[2]));
  EXPECT_FALSE(HasAnyInternalHeader(reqs[3]));
  EXPECT_TRUE(HasInternalHeaders(reqs[4]));

  // Without internal headers asked, none is ever sent.
  CrudHttp(app.run, {.url = base + "/abs", .timeout_s = 5, .follow_redirects = true});
  reqs = app.stub.Requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (size_t i = 5; i < reqs.size(); ++i) EXPECT_FALSE(HasAnyInternalHeader(reqs[i])) << i;

  // A Location that is neither a full address nor a path starting with a slash is not followed,
  // and the call fails with an empty text.
  r = CrudHttp(app.run, {.url = base + "/bare", .timeout_s = 5, .follow_redirects = true, .internal = true});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "");

  // When redirects are not followed, the 301 itself is the answer and counts as a success.
  r = CrudHttp(app.run, {.url = base + "/rel", .timeout_s = 5, .internal = true});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 301);

  const size_t before = app.stub.RequestCount();
  r = CrudHttp(app.run, {.url = app.stub.Url("/loop0"), .timeout_s = 5, .follow_redirects = true});
  EXPECT_TRUE(r.ok);
  // The first request and 20 redirects make 21 requests. At the limit the last redirect's own body
  // is returned as a normal answer, not as an error.
  EXPECT_EQ(r.text, "hop 20");
  EXPECT_EQ(app.stub.RequestCount() - before, 21u);
}

TEST(CrudHttp, PercentEncoding) {
  // Letters, digits and "-._~" stay, and each other byte becomes a percent sign and two upper-case
  // hex digits, so the two bytes of C3 A9 are encoded one by one.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c?d", "a%20b%26c%3Fd"},
      {"https://x.org/p?q=1#f", "https%3A%2F%2Fx.org%2Fp%3Fq%3D1%23f"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3\xA9%+", "%C3%A9%25%2B"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(PercentEncode(text, false), encoded);
  // With the flag set a space becomes "+" instead of %20, the form that the search query uses.
  EXPECT_EQ(PercentEncode("two words&more", true), "two+words%26more");
}

TEST(CrudFetch, ShowsTheTextLines) {
  WebApp app([](const HttpStubRequest& r) {
    if (r.target.find("url=empty") != std::string::npos) return HttpStubReply::Status(200, "\n\n");
    // The command picks lines out of the raw answer, so the stub need not send valid JSON. Only
    // lines with a "text" field are shown, with their escapes decoded and the closing quote cut,
    // so the title and "other line" disappear.
    return HttpStubReply::Chunked(200)
        .Chunk("{\"title\":\"T\",\n\"text\":\"line one\\nline \\\"two\\\"\",\n")
        .Chunk("\"text\": \"tab\\there\\\\\"}\n")
        .Chunk("other line\n")
        .EndChunks();
  });
  CrudFetch(app.run, "a b&c?d");
  EXPECT_EQ(app.Last().target, "/velmora/search.php?action=fetch&url=a%20b%26c%3Fd");
  EXPECT_TRUE(HasInternalHeaders(app.Last()));
  EXPECT_EQ(app.Out(), "[CRUD:INFO] FETCH a b&c?d:\nline one\nline \"two\"\ntab\there\\\n\n");
  CrudFetch(app.run, "-n");
  // The argument "-n" does not reach the server as text; the url is sent empty.
  EXPECT_EQ(app.Last().target, "/velmora/search.php?action=fetch&url=");
  app.Out();
  CrudFetch(app.run, "empty");
  // An answer of nothing but newlines is reported like no answer at all.
  EXPECT_EQ(app.Out(), "[CRUD:ERR] FETCH \"empty\"" + vt::kSpacedDash + "no response\n");
}

TEST(CrudFetch, UnreachableWebAppIsNoResponse) {
  TCrudRun run;
  // Nothing in this test listens on the port, so the connection itself fails. Both commands report
  // that in their output and do not throw.
  run.base_url = "http://127.0.0.1:" + std::to_string(vt::FreePort());
  CrudFetch(run, "x");
  CrudSearch(run, "y");
  EXPECT_EQ(run.out_text, "[CRUD:ERR] FETCH \"x\"" + vt::kSpacedDash + "no response\n[CRUD:ERR] SEARCH \"y\"" +
                              vt::kSpacedDash + "no response\n");
}

TEST(CrudSearch, NumberedResults) {
  // The third result has only a snippet. Results are printed when a snippet is met, using the last
  // number, title and url seen, so "2. Two" appears twice. Its snippet also ends at the comma. The
  // second result's empty snippet leaves out that line.
  WebApp app([](const HttpStubRequest&) {
    return HttpStubReply::Status(
        200,
        "{\"results\":[{\"title\":\"One\",\"url\":\"https://1.example\",\"snippet\":\"first\"},\n"
        "{\"title\":\"Two\",\"url\":\"https://2.example\",\"snippet\":\"\"},\n"
        "{\"snippet\":\"carried, over\"}]}\n");
  });
  CrudSearch(app.run, "two words?");
  EXPECT_EQ(app.Last().target, "/velmora/search.php?action=search&n=5&q=two+words%3F");
  EXPECT_EQ(app.Out(),
            "[CRUD:INFO] SEARCH \"two words?\":\n"
            "1. One\n   https://1.example\n   first\n\n"
            "2. Two\n   https://2.example\n\n"
            "2. Two\n   https://2.example\n   carried\n\n");
}

// An empty result means that no refusal came, so comparing with a message fails in that case too.
// Other exceptions pass through and fail the test.
std::string Refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ECrudRefuse& e) {
    return e.what();
  }
  return "";
}

TEST(CrudWorker, PostsTheCompactBodyAndShowsTheOutput) {
  std::string answer;
  WebApp app([&answer](const HttpStubRequest& r) {
    // The first groq entry has an empty model and must be skipped, so the request below names
    // llama-3.
    if (r.target == "/velmora/workers.php?action=models") {
      return HttpStubReply::Status(
          200, R"({"models":[{"provider":"groq","model":""},{"provider":"groq","model":"llama-3"}]})");
    }
    return HttpStubReply::Status(200, answer, "Content-Type: application/json\r\n");
  });
  answer = R"({"ok":true,"kind":"text","output":"fine\n\n"})";
  CrudWorker(app.run, "groq", "summarise", "say \"hi\"\tnow: ok");
  // The command asks for the models first and invokes the worker second, so the last request is
  // the invocation.
  const HttpStubRequest post = app.Last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/velmora/workers.php?action=invoke");
  EXPECT_EQ(post.body,
            R"({"provider":"groq","model":"llama-3","task":"summarise","prompt":"say \"hi\"\tnow: ok","extra":{}})");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_TRUE(HasInternalHeaders(post));
  // The output's own trailing newlines are cut and one is put back, so the result line follows
  // directly.
  EXPECT_EQ(app.Out(), "[CRUD:INFO] WORKER groq" + kDot + "llama-3" + kDot +
                           "text:\nfine\n[CRUD:OK] %%WORKER_RESULT:groq:text:done%%\n");

  // The cut counts characters, not bytes: 4999 letters and one two-byte character make 5000, and
  // 5000 - 4096 = 904, where counting bytes would give 905. An answer without a kind is shown as
  // "text".
  answer = "{\"ok\":true,\"output\":\"" + std::string(4999, 'a') + "\xC3\xA9\"}";
  CrudWorker(app.run, "groq", "t", "p");
  EXPECT_EQ(app.Out(), "[CRUD:INFO] WORKER groq" + kDot + "llama-3" + kDot + "text:\n" + std::string(4096, 'a') +
                           "... [truncated, 904 more chars]\n[CRUD:OK] %%WORKER_RESULT:groq:text:done%%\n");

  // Only a true "ok" in an object is a success; the string "yes" and an object inside an array
  // both fail as "unknown". A page that is not JSON gives an empty message, and a blank answer
  // gives "no response".
  const std::pair<std::string, std::string> failures[] = {
      {R"({"ok":false,"error":"quota"})", "[CRUD:ERR] WORKER groq" + vt::kSpacedDash + "quota\n"},
      {R"({"ok":"yes"})", "[CRUD:ERR] WORKER groq" + vt::kSpacedDash + "unknown\n"},
      {R"([{"ok":true}])", "[CRUD:ERR] WORKER groq" + vt::kSpacedDash + "unknown\n"},
      {"<html>login</html>", "[CRUD:ERR] WORKER groq" + vt::kSpacedDash + "\n"},
      {"\n", "[CRUD:ERR] WORKER groq" + vt::kSpacedDash + "no response\n"},
  };
  for (const auto& [body, line] : failures) {
    answer = body;
    CrudWorker(app.run, "groq", "t", "p");
    EXPECT_EQ(app.Out(), line) << body;
  }
  CrudWorker(app.run, "mistral", "t", "p");
  EXPECT_EQ(app.Out(), "[CRUD:ERR] WORKER mistral" + vt::kSpacedDash +
                           "no enabled model. Configure provider via WORKERS settings.\n");
}

TEST(CrudWorker, Refusals) {
  std::string answer = "{\"ok\":true,";
  WebApp app([&answer](const HttpStubRequest& r) {
    // The list is no complete JSON document, yet the model is still found, because the pair is
    // picked out of the raw text.
    if (r.target.ends_with("models")) return HttpStubReply::Status(200, R"("provider":"g","model":"m")");
    return HttpStubReply::Status(200, answer);
  });
  const size_t before = app.stub.RequestCount();
  EXPECT_EQ(Refusal([&] { CrudWorker(app.run, "g.*", "t", "p"); }),
            "a provider name that is a regular expression in the reference");
  // The provider name is refused before anything is sent, so the stub's count must not move.
  EXPECT_EQ(app.stub.RequestCount(), before);
  EXPECT_EQ(Refusal([&] { CrudWorker(app.run, "g", "t", "p"); }), "a JSON-looking answer that is not strictly valid");
  // A kind that is an array has no scalar text, so the command refuses instead of showing it as
  // "text".
  answer = R"({"ok":true,"kind":["text"]})";
  EXPECT_EQ(Refusal([&] { CrudWorker(app.run, "g", "t", "p"); }), "a value that is an array or object");
  EXPECT_EQ(Refusal([&] { CrudWorker(app.run, "g", "t", "bad \xFF"); }),
            "a text that is not valid UTF-8 cannot be sent as JSON");
}

TEST(CrudTool, AnswersAndFailures) {
  std::string answer;
  std::string content_type = "application/json";
  WebApp app([&](const HttpStubRequest&) {
    return HttpStubReply::Status(200, answer, "Content-Type: " + content_type + "\r\n");
  });
  // The trailing newline of the output is dropped both in the shown text and in the result marker.
  answer = R"({"ok":true,"output":"3 files\n","output_size":8,"elapsed_ms":12})";
  CrudTool(app.run, "ls", "long", "src|-a -l");
  // The part of the argument before the bar is the input and the part after it becomes extra_args.
  // Without a bar, as in the next call, all of it is input and extra_args is sent empty.
  EXPECT_EQ(app.Last().body, R"({"tool":"ls","preset":"long","input":"src","extra_args":"-a -l","project":"demo"})");
  EXPECT_EQ(app.Last().target, "/velmora/tools.php?action=run");
  EXPECT_EQ(app.Out(), "[CRUD:INFO] TOOL ls" + kDot +
                           "long done in 12ms (8 bytes):\n  Output: 3 files\n"
                           "[CRUD:OK] %%TOOL_RESULT:ls:3 files%%\n");
  CrudTool(app.run, "ls", "p", "no bar");
  EXPECT_EQ(app.Last().body, R"({"tool":"ls","preset":"p","input":"no bar","extra_args":"","project":"demo"})");
  app.Out();

  answer = R"({"ok":false,"error":"denied","rc":3,"log":"first\nsecond\n\n"})";
  CrudTool(app.run, "ls", "p", "x");
  EXPECT_EQ(app.Out(), "[CRUD:ERR] TOOL ls" + vt::kSpacedDash + "denied (rc=3)\n  Log: first\nsecond\n");
  // Without an error or rc the line says "unknown" and -1. Of the 500 log characters the first 400
  // are shown, with no note of the cut.
  answer = "{\"ok\":false,\"log\":\"" + std::string(500, 'L') + "\"}";
  CrudTool(app.run, "ls", "p", "x");
  EXPECT_EQ(app.Out(),
            "[CRUD:ERR] TOOL ls" + vt::kSpacedDash + "unknown (rc=-1)\n  Log: " + std::string(400, 'L') + "\n");

  content_type = "text/html";
  answer = "<html>\n  <body>   Please   sign in \n\n</body>" + std::string(300, 'x');
  CrudTool(app.run, "ls", "p", "x");
  // Each run of blanks and newlines becomes one space before the cut. The words take 36
  // characters, so 124 of the x's fit within the 160 shown, and the space at the end is never
  // reached.
  const std::string squeezed = "<html> <body> Please sign in </body>" + std::string(300, 'x') + " ";
  EXPECT_EQ(app.Out(), "[CRUD:ERR] TOOL ls" + vt::kSpacedDash +
                           "the tools page did not answer in the expected form (wrong address or "
                           "not signed in): " +
                           squeezed.substr(0, 160) + "\n");

  content_type = "image/png";
  // The length of 18 is needed because the bytes include NULs, where a plain literal would end
  // early.
  answer = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  CrudTool(app.run, "ls", "p", "x");
  // The bytes 89, FF and FE are not valid UTF-8, and quoting part of this answer in the error must
  // not carry them into the output.
  EXPECT_TRUE(IsValidUtf8(app.Out()));

  content_type = "application/json";
  // A fractional time is refused, not rounded.
  answer = R"({"ok":true,"elapsed_ms":12.5})";
  EXPECT_EQ(Refusal([&] { CrudTool(app.run, "ls", "p", "x"); }), "a number that is not an integer");
  // An answer that starts as JSON and breaks off is refused, unlike the HTML page above, which
  // only gave an error line.
  answer = "{\"ok\":tru";
  EXPECT_EQ(Refusal([&] { CrudTool(app.run, "ls", "p", "x"); }), "a JSON-looking answer that is not strictly valid");
}

}  // namespace
