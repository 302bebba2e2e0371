/*
 * Exercises the worker relay from the bottom up: text, base64 and JSON helpers first, then
 * settings and key decryption, then whole RunRelay calls against a local HTTP stub. Three kinds of
 * outcome recur: a value, a soft failure (ok set to false, an empty string, or a bracketed error
 * text with code 0), and a refusal. Helpers refuse by throwing TRefused, while RunRelay returns 9
 * and leaves its output empty. The fixtures stack: RelayKeys supplies a machine id and settings,
 * and Relay adds a data folder and a prompt. Environment variables and the machine-id path belong
 * to the whole process, so tests must put them back.
 */
#include "tools/vlm_workers.hpp"

#include "common/base64.hpp"
#include "common/ssl_lib.hpp"
#include "common/text_util.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"
#include "support/worker_keys.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// ---- Pieces ----------------------------------------------------------------

TEST(RelayBase64, DecodesAndRefuses) {
  // Keeps two kinds of bad input apart. "aGk*" and "aG=k" have a full group of four symbols but a
  // wrong one or misplaced padding, so ok becomes false. "aGk" is one symbol short and "a==="
  // carries three pads, and both must throw. Blanks and line breaks do not count: "aG k=\r\n"
  // still gives "hi".
  struct Case {
    std::string text;
    bool refused;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", false, true, ""},
      {"aGk=", false, true, "hi"},
      {"aG k=\r\n", false, true, "hi"},
      {"aGVsbG8h", false, true, "hello!"},
      {"aGk*", false, false, ""},
      {"aG=k", false, false, ""},
      {"aGk", true, false, ""},
      {"a===", true, false, ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with values a failed decode must overwrite, so a decoder that returns
    // without touching them is caught.
    std::string bytes = "stale";
    bool ok = true;
    if (c.refused) {
      EXPECT_THROW(DecodeKeyBase64(c.text, bytes, ok), TRefused) << c.text;
      // After a throw the outputs have no agreed value, so they are not compared.
      continue;
    }
    DecodeKeyBase64(c.text, bytes, ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(RelayBase64, DecodesWhatTheEncoderWrites) {
  // Input lengths 0 to 3 cover both paddings and the full group. The last row needs its explicit
  // length because the bytes contain a NUL: FF 00 10 splits into the six-bit values 63, 48, 0 and
  // 16, which are "/", "w", "A" and "Q".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    // The decoder must undo the encoder exactly, since later tests re-encode altered key bytes and
    // rely on them arriving as altered.
    std::string back;
    bool ok = false;
    DecodeKeyBase64(text, back, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, bytes);
  }
}

TEST(RelayText, TrimUrlEncodeAndNames) {
  // The count of 12 takes in the literal's own terminator, so a NUL has to be trimmed at both
  // ends.
  EXPECT_EQ(TrimKeyText(std::string("\0\t\n\v\r abc \n", 12)), "abc");
  // Form feed is outside the trimmed set, unlike vertical tab above.
  EXPECT_EQ(TrimKeyText("\fabc\f"), "\fabc\f");
  EXPECT_EQ(PercentEncode("acc id/~-._Z9"), "acc%20id%2F~-._Z9");
  // Encoding works on bytes, so one two-byte UTF-8 character becomes two escapes, with upper-case
  // hex digits.
  EXPECT_EQ(PercentEncode("\xc3\xa9"), "%C3%A9");

  // Model names end up in the URL path with their slashes intact, as SendsEachProvidersRequest
  // shows. That is why "..", "?", "#", "%" and blanks are rejected: each could change which
  // address is requested. A leading hyphen, non-ASCII bytes and the empty name are rejected as
  // well.
  const std::pair<std::string, bool> models[] = {
      {"llama-3.1-8b-instant", true},
      {"org/model", true},
      {"@cf/meta/llama-3-8b", true},
      {"model:tag", true},
      {"-rf", false},
      {"a/../b", false},
      {"a b", false},
      {"a?x=1", false},
      {"a#b", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {"a%2F", false},
  };
  for (const auto& [model, accepted] : models) EXPECT_EQ(IsAcceptedModelName(model), accepted) << model;

  // Plain http is accepted for loopback hosts, while other hosts need https. The whole host must
  // match: "127.0.0.1.evil" merely begins like a loopback address. User info before the host is
  // refused, and so is a line break, which would otherwise end the request line early.
  const std::pair<std::string, bool> bases[] = {
      {"https://api.example/v1", true},   {"http://127.0.0.1:8080", true}, {"http://127.9.9.9/x", true},
      {"http://localhost:9/x", true},     {"http://10.0.0.1/x", false},    {"http://api.example/x", false},
      {"http://127.0.0.1.evil/x", false}, {"ftp://127.0.0.1/", false},     {"https://h/\r\nX: 1", false},
      {"http://user@127.0.0.1/", false},
  };
  for (const auto& [base, accepted] : bases) EXPECT_EQ(IsAcceptedWorkerBase(base), accepted) << base;
}

TEST(RelayJson, ChildrenTextAndTruth) {
  Json json;
  ASSERT_TRUE(ParseRelayJson(R"({"a":[10,"x",null],"n":null,"s":"t"})", json));
  const Json* a = JsonChild(&json, "a");
  ASSERT_NE(a, nullptr);
  // Array elements are reached through the decimal text of their index, so one lookup function
  // serves objects and arrays.
  EXPECT_EQ(JsonChild(a, "1")->get<std::string>(), "x");
  // An index must be written in its plain form, so "00", "+0" and "-0" find nothing. "3" is past
  // the end, while "2" does exist but holds null, and null counts as absent.
  for (const char* key : {"00", "+0", "-0", "3", "2", "x", ""}) EXPECT_EQ(JsonChild(a, key), nullptr) << key;
  EXPECT_EQ(JsonChild(&json, "n"), nullptr);
  EXPECT_EQ(JsonChild(nullptr, "a"), nullptr);
  EXPECT_EQ(JsonTextOf(JsonChild(&json, "s"), "d"), "t");
  EXPECT_EQ(JsonTextOf(nullptr, "d"), "d");
  // The default stands in for a missing value only. A present value of another type, here the
  // number 10, is refused and not converted to text.
  EXPECT_THROW(JsonTextOf(JsonChild(a, "0"), "d"), TRefused);

  // "x" and 12 are valid JSON, but the top level has to be an object or an array.
  for (const char* text : {"\"x\"", "12", "", "[1", "nan"}) EXPECT_FALSE(ParseRelayJson(text, json)) << text;
  // Nesting is bounded: 300 levels must fail and 200 must pass, so a limit has to stay between the
  // two.
  EXPECT_FALSE(ParseRelayJson(std::string(300, '[') + std::string(300, ']'), json));
  EXPECT_TRUE(ParseRelayJson(std::string(200, '[') + std::string(200, ']'), json));

  // The expected values follow PHP's idea of truth: the string "0" and empty containers are false,
  // while [0] is true. The largest unsigned 64-bit number is included because it does not fit a
  // signed integer.
  const std::pair<std::string, bool> truths[] = {
      {"0", false},    {"1", true},      {"-1", true},    {"0.0", false},  {"0.5", true},
      {"\"\"", false}, {"\"0\"", false}, {"\"a\"", true}, {"true", true},  {"false", false},
      {"[]", false},   {"[0]", true},    {"{}", false},   {"null", false}, {"18446744073709551615", true},
  };
  for (const auto& [text, truth] : truths) {
    Json holder;
    // The value is wrapped in an object because a bare scalar does not parse. For the null row
    // JsonChild returns nullptr, so it ends in the same case as the direct nullptr check below.
    ASSERT_TRUE(ParseRelayJson("{\"v\":" + text + "}", holder)) << text;
    EXPECT_EQ(JsonTruthy(JsonChild(&holder, "v")), truth) << text;
  }
  EXPECT_FALSE(JsonTruthy(nullptr));
}

TEST(RelayJson, HttpErrorText) {
  // At 406 bytes this is longer than the quoted part may be: the message keeps the first 300,
  // which are "<html>" and 294 of the x characters.
  const std::string html = "<html>" + std::string(400, 'x');
  // The rows fix the order in which a reason is looked for: error.message, then error as a string,
  // then the start of the body, then the status alone. A false value such as "0" is passed over:
  // {"error":"0"} falls through to the raw body, and the body "0" leaves just "HTTP 400". An error
  // object without a text message is refused.
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: refused
  } cases[] = {
      {404, R"({"error":{"message":"no such model"}})", "HTTP 404: no such model"},
      {401, R"({"error":"bad key"})", "HTTP 401: bad key"},
      {500, html, "HTTP 500: " + html.substr(0, 300)},
      {503, "", "HTTP 503"},
      {400, "0", "HTTP 400"},
      {400, R"({"error":"0"})", "HTTP 400: {\"error\":\"0\"}"},
      {404, R"({"error":{"code":1}})", ""},
      {404, R"({"error":{"message":5}})", ""},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      EXPECT_THROW(HttpErrorText(c.status, c.body), TRefused) << c.body;
    } else {
      EXPECT_EQ(HttpErrorText(c.status, c.body), c.want) << c.body;
    }
  }
}

// ---- Settings and decryption -----------------------------------------------

class ScopedEnv {
 public:
  // Sets a variable for the lifetime of the object. Nested guards on the same name work because
  // destructors run in reverse order, each restoring what it found.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // The text is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the environment.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      // A variable that was not set is removed again, since leaving it empty would be a different
      // state for code that calls getenv.
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  // Tells a variable that was unset from one that was set to an empty string, which old_ alone
  // cannot do.
  bool had_ = false;
  std::string old_;
};

TEST(RelaySettings, EnvironmentFirstThenTheFileAndExactLengths) {
  vt::TempDir dir;
  // The file holds a key text of 34 characters and an id of 23, the lengths the loader accepts, so
  // any empty result below comes from the environment values.
  const std::string file = dir.Write("relay.json", R"({"key_text":")" + std::string(34, 'f') +
                                                       R"(","fallback_machine_id":")" + std::string(23, 'g') + "\"}");
  ScopedEnv path("VELMORA_RELAY_SETTINGS", file);
  {
    // An empty variable counts as not given, so both values come from the file.
    ScopedEnv key("VELMORA_WORKER_KEY_TEXT", "");
    ScopedEnv id("VELMORA_WORKER_FALLBACK_ID", "");
    const TRelaySettings s = LoadRelaySettings();
    EXPECT_EQ(s.key_text, std::string(34, 'f'));
    EXPECT_EQ(s.fallback_id, std::string(23, 'g'));
  }
  {
    ScopedEnv key("VELMORA_WORKER_KEY_TEXT", std::string(34, 'e'));
    // One character short of 23. The file still has a usable id, yet the result must be empty: a
    // variable that is set but wrong does not fall back to the file.
    ScopedEnv id("VELMORA_WORKER_FALLBACK_ID", std::string(22, 'e'));
    const TRelaySettings s = LoadRelaySettings();
    EXPECT_EQ(s.key_text, std::string(34, 'e'));
    EXPECT_EQ(s.fallback_id, "");  // a value of the wrong length is absent
  }
  {
    // This reaches 34 characters only by counting the newline, and that must not make it
    // acceptable.
    ScopedEnv key("VELMORA_WORKER_KEY_TEXT", std::string(33, 'e') + "\n");
    // Hides the settings file, so no other source can supply a key. A file that does not exist
    // yields empty settings and no exception.
    ScopedEnv missing("VELMORA_RELAY_SETTINGS", dir.File("none.json"));
    EXPECT_EQ(LoadRelaySettings().key_text, "");
  }
}

class RelayKeys : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has closed raises SIGPIPE, which would end the whole test
  // program; ignored, it becomes an ordinary write error.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The blanks and the newline are deliberate: key files are encrypted for the bare
    // "test-machine-0123", so decryption works only if the id is trimmed after reading.
    machine_id_ = dir_.Write("machine-id", "  test-machine-0123\n");
    SetMachineIdPathForTest(machine_id_);
    settings_.key_text = vt::kTestKeyText;
    settings_.fallback_id = vt::kTestFallbackId;
  }
  // The path override outlives the fixture object, so it is reset before the temporary folder goes
  // away.
  void TearDown() override { SetMachineIdPathForTest("/etc/machine-id"); }

  // Encrypts the plaintext for the given machine and returns the file's text, which is what
  // DecryptWorkerKeys takes. Passing another machine id or key text produces a file that settings_
  // should not open. The counter gives each file its own name.
  std::string KeyFile(const std::string& machine_id, const std::string& plaintext,
                      const std::string& key_text = vt::kTestKeyText) {
    const std::string path = dir_.File("keys-" + std::to_string(++count_));
    vt::WriteWorkerKeys(path, machine_id, plaintext, key_text);
    return TrimKeyText(vt::ReadAll(path));
  }

  vt::TempDir dir_;
  std::string machine_id_;
  TRelaySettings settings_;
  int count_ = 0;
};

TEST_F(RelayKeys, DecryptsOnlyWhatTheTagVouchesFor) {
  const std::string plain = R"({"groq":"gsk_1"})";
  EXPECT_EQ(DecryptWorkerKeys(KeyFile("test-machine-0123", plain), settings_), plain);

  std::string bytes;
  bool ok = false;
  // Changes are made to the decoded bytes, so the altered input is still valid base64 and has to
  // fail in decryption, not in decoding.
  DecodeKeyBase64(KeyFile("test-machine-0123", plain), bytes, ok);
  ASSERT_TRUE(ok);
  // Flips one bit in the first byte, the last byte and two places between; each must give an empty
  // result, never partly decrypted text.
  for (size_t at : {size_t{0}, size_t{12}, size_t{28}, bytes.size() - 1}) {
    std::string tampered = bytes;
    // XOR with 1 changes any byte, so the altered copy can never equal the original.
    tampered[at] = static_cast<char>(tampered[at] ^ 1);
    EXPECT_EQ(DecryptWorkerKeys(Base64Encode(tampered), settings_), "") << "byte " << at;
  }
  EXPECT_EQ(DecryptWorkerKeys(Base64Encode(bytes.substr(0, 28)), settings_), "");
  // The encryption key depends on the machine id and on the key text: changing either one alone,
  // as here and in the next check, must make the file unreadable.
  EXPECT_EQ(DecryptWorkerKeys(KeyFile("another-machine", plain), settings_), "");
  EXPECT_EQ(DecryptWorkerKeys(KeyFile("test-machine-0123", plain, std::string(34, 'z')), settings_), "");
  EXPECT_EQ(DecryptWorkerKeys("", settings_), "");
}

TEST_F(RelayKeys, MachineIdFallbackAndMissingSettings) {
  const std::string plain = R"({"groq":"gsk_1"})";
  const std::string with_fallback = KeyFile(vt::kTestFallbackId, plain);
  const std::string with_empty_id = KeyFile("", plain);

  // With no machine-id file the fallback id takes over. With the fallback blank too there is no id
  // to derive a key from, which is a refusal and not an empty result.
  SetMachineIdPathForTest(dir_.File("no-machine-id"));
  EXPECT_EQ(DecryptWorkerKeys(with_fallback, settings_), plain);
  TRelaySettings no_fallback = settings_;
  no_fallback.fallback_id.clear();
  EXPECT_THROW(DecryptWorkerKeys(with_fallback, no_fallback), TRefused);

  // An empty machine-id file is an empty id, not the fallback.
  SetMachineIdPathForTest(dir_.Write("empty-id", "\n"));
  EXPECT_EQ(DecryptWorkerKeys(with_empty_id, settings_), plain);
  EXPECT_EQ(DecryptWorkerKeys(with_fallback, settings_), "");

  // Missing key text is refused, whereas a key that merely does not fit gives an empty string.
  // RunRelay passes this difference on as code 9 against "No API key".
  TRelaySettings no_text = settings_;
  no_text.key_text.clear();
  EXPECT_THROW(DecryptWorkerKeys(with_fallback, no_text), TRefused);
}

TEST_F(RelayKeys, MissingLibcryptoRefuses) {
  ResetSslLibForTest("libssl.so.3", "libcrypto-absent.so.3");
  EXPECT_THROW(DecryptWorkerKeys(KeyFile("x", "{}"), settings_), TRefused);
  // The library choice is shared by later tests. EXPECT_THROW does not stop the test on failure,
  // so this reset is still reached.
  ResetSslLibForTest();
}

// ---- RunRelay against a stand-in provider ----------------------------------

class Relay : public RelayKeys {
 protected:
  void SetUp() override {
    // The base step comes first because it installs the machine id that Keys encrypts for.
    RelayKeys::SetUp();
    data_ = dir_.path() + "/data";
    // Writing a file inside it brings the data folder into being; the key file is added later by
    // the tests that want one.
    vt::WriteAll(dir_.Write("data/.keep", ""), "");
    // The quotes and the newline show whether the prompt is escaped when it is placed in the JSON
    // body.
    prompt_ = dir_.Write("prompt.txt", "Say \"hi\"\n");
  }

  // The id must match the trimmed content of the machine-id file from the base fixture, or
  // RunRelay could not decrypt what is written here.
  void Keys(const std::string& plaintext) {
    vt::WriteWorkerKeys(data_ + "/workers_keys.enc", "test-machine-0123", plaintext);
  }

  // Runs the relay with the test key settings in the environment for the length of the call. An
  // empty prompt_file selects the default prompt, so a test for an empty prompt has to pass the
  // path of an empty file.
  int Call(const std::string& provider, const std::string& model, const std::string& base, std::string& out,
           const std::string& prompt_file = "") {
    ScopedEnv key("VELMORA_WORKER_KEY_TEXT", vt::kTestKeyText);
    ScopedEnv id("VELMORA_WORKER_FALLBACK_ID", vt::kTestFallbackId);
    // Old text shows whether RunRelay clears the output on its refusal paths.
    out = "stale";
    return RunRelay(provider, model, prompt_file.empty() ? prompt_ : prompt_file, data_, base, out);
  }

  // Call reads data_ each time, so a test can point it elsewhere between calls.
  std::string data_, prompt_;
};

TEST_F(Relay, SendsEachProvidersRequest) {
  // The Cloudflare entry holds two values split at the colon: "acc id" goes percent-encoded into
  // the URL, and "cf_3" becomes the bearer token.
  Keys(R"({"groq":"gsk_1","huggingface":"hf_2","cloudflare":"acc id:cf_3"})");
  struct Case {
    std::string provider, model, target, auth, body;
  } cases[] = {
      {"groq", "llama-3.1-8b", "/chat/completions", "Bearer gsk_1",
       R"({"model":"llama-3.1-8b","messages":[{"role":"user","content":"Say \"hi\"\n"}],"max_tokens":2000})"},
      {"huggingface", "org/model", "/models/org/model", "Bearer hf_2", R"({"inputs":"Say \"hi\"\n"})"},
      {"cloudflare", "@cf/meta/llama", "/accounts/acc%20id/ai/run/@cf/meta/llama", "Bearer cf_3",
       R"({"messages":[{"role":"user","content":"Say \"hi\"\n"}]})"},
  };
  for (const Case& c : cases) {
    // A 500 reply has the same form for every provider, so one expected text covers all rows while
    // the request is examined. A provider's error is still an answer, hence code 0.
    HttpStub stub([](const HttpStubRequest&) { return HttpStubReply::Status(500, "x"); });
    std::string out;
    EXPECT_EQ(Call(c.provider, c.model, stub.Url("/base"), out), 0);
    EXPECT_EQ(out, "[" +
                       std::string(c.provider == "groq"          ? "GROQ"
                                   : c.provider == "huggingface" ? "HUGGINGFACE"
                                                                 : "CLOUDFLARE") +
                       " ERROR] HTTP 500: x");
    // Exactly one request also means that a 500 is not retried. ASSERT is needed because the next
    // line reads element 0.
    ASSERT_EQ(stub.RequestCount(), 1u) << c.provider;
    const HttpStubRequest r = stub.Requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/base" + c.target);
    EXPECT_EQ(r.Header("Authorization"), c.auth);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    // The two header lines follow the client's own, in this order.
    const size_t type_at = r.head.find("Content-Type: application/json\r\nAuthorization: Bearer ");
    EXPECT_NE(type_at, std::string::npos) << r.head;
  }
}

TEST_F(Relay, ReadsEachProvidersAnswer) {
  Keys(R"({"groq":"g","huggingface":"h","cloudflare":"a:t"})");
  const std::string json = "Content-Type: application/json\r\n";
  // The length is given because the ninth byte is a NUL, which must survive into the base64
  // output.
  const std::string png("\x89PNG\r\n\x1a\n\0", 9);
  // The code matters as much as the text: Groq's {"id":1} is an empty answer with code 0, while
  // content of the wrong type gives the same empty text with code 9. Redirects are refused, not
  // followed. Image and audio replies become data URLs; "AUDIO/wav" shows that the type is matched
  // without regard to case but repeated as received.
  struct Case {
    std::string provider;
    HttpStubReply reply;
    int code;
    std::string out;
  } cases[] = {
      {"groq", HttpStubReply::Status(200, R"({"choices":[{"message":{"content":"hello"}}]})", json), 0, "hello"},
      {"groq", HttpStubReply::Status(200, R"({"id":1})", json), 0, ""},
      {"groq", HttpStubReply::Status(200, R"({"error":"boom"})", json), 0, "[GROQ ERROR] Groq error"},
      {"groq", HttpStubReply::Status(200, R"({"error":{"message":"slow down"}})", json), 0, "[GROQ ERROR] slow down"},
      {"groq", HttpStubReply::Status(200, "not json", json), 0, "[GROQ ERROR] Bad JSON from Groq"},
      {"groq", HttpStubReply::Status(200, R"({"choices":[{"message":{"content":5}}]})", json), 9, ""},
      {"groq", HttpStubReply::Status(302, "", "Location: https://elsewhere/\r\n"), 9, ""},
      {"groq", HttpStubReply::Status(404, R"({"error":{"message":"no model"}})", json), 0,
       "[GROQ ERROR] HTTP 404: no model"},
      {"groq", HttpStubReply::Status(404, R"({"error":{}})", json), 9, ""},
      {"huggingface", HttpStubReply::Status(200, png, "Content-Type: image/png\r\n"), 0,
       "data:image/png;base64," + Base64Encode(png)},
      {"huggingface", HttpStubReply::Status(200, "RIFF", "Content-Type: AUDIO/wav\r\n"), 0,
       "data:AUDIO/wav;base64,UklGRg=="},
      {"huggingface", HttpStubReply::Status(200, R"([{"generated_text":"gen"}])", json), 0, "gen"},
      {"huggingface", HttpStubReply::Status(200, R"([{"translation_text":"tr"}])", json), 0, "tr"},
      {"huggingface", HttpStubReply::Status(200, R"({"error":"loading"})", json), 0, "[HUGGINGFACE ERROR] loading"},
      {"huggingface", HttpStubReply::Status(200, R"({"x":1})", json), 9, ""},
      {"huggingface", HttpStubReply::Status(200, "[]", json), 9, ""},
      {"huggingface", HttpStubReply::Status(200, "<html>", "Content-Type: text/html\r\n"), 0,
       "[HUGGINGFACE ERROR] Bad response from HuggingFace"},
      {"cloudflare", HttpStubReply::Status(200, R"({"success":true,"result":{"response":"cf"}})", json), 0, "cf"},
      {"cloudflare", HttpStubReply::Status(200, R"({"success":false})", json), 0,
       "[CLOUDFLARE ERROR] Cloudflare error"},
      {"cloudflare", HttpStubReply::Status(200, R"({"success":"0","errors":[{"message":"denied"}]})", json), 0,
       "[CLOUDFLARE ERROR] denied"},
      {"cloudflare", HttpStubReply::Status(200, "{", json), 0, "[CLOUDFLARE ERROR] Bad JSON from Cloudflare"},
  };
  for (const Case& c : cases) {
    const HttpStubReply reply = c.reply;
    // The handler keeps its own copy of the reply, so it does not depend on the loop's row.
    HttpStub stub([reply](const HttpStubRequest&) { return reply; });
    std::string out;
    EXPECT_EQ(Call(c.provider, "m", stub.Url(), out), c.code) << c.provider << " " << c.out;
    EXPECT_EQ(out, c.out) << c.provider;
  }
}

TEST_F(Relay, TransportFailureIsTheAnswer) {
  Keys(R"({"groq":"g"})");
  // Nothing is expected to listen on this port, so the connection fails before any HTTP status
  // exists.
  const int port = vt::FreePort();
  std::string out;
  EXPECT_EQ(Call("groq", "m", "http://127.0.0.1:" + std::to_string(port), out), 0);
  // rfind with position 0 is a prefix test; the detail in the parentheses is left open.
  EXPECT_EQ(out.rfind("[GROQ ERROR] curl: connection failed (", 0), 0u) << out;
}

TEST_F(Relay, KeysThatAreMissingOrUnusable) {
  // One stub serves all rows, and its count must still be zero at the end: every key problem has
  // to be found before anything is sent.
  HttpStub stub([](const HttpStubRequest&) { return HttpStubReply::Status(200, "{}"); });
  // Unusable files and absent entries read as "No API key", but "AAA" is refused because its
  // length is not a multiple of four, as in the base64 test. A key of the wrong type is refused,
  // as is one with a line break, which would start another header line. Cloudflare needs text on
  // both sides of the colon.
  struct Case {
    std::string provider;
    std::string keys;  // "-": no key file; otherwise the plaintext, or raw file text after "raw:"
    int code;
    std::string out;
  } cases[] = {
      {"groq", "-", 0, "[GROQ ERROR] No API key"},
      {"groq", "raw: \n\t ", 0, "[GROQ ERROR] No API key"},
      {"groq", "raw:AAAA", 0, "[GROQ ERROR] No API key"},
      {"groq", "raw:AA*A", 0, "[GROQ ERROR] No API key"},
      {"groq", "raw:AAA", 9, ""},
      {"groq", R"({"groq":"0"})", 0, "[GROQ ERROR] No API key"},
      {"groq", R"({"groq":""})", 0, "[GROQ ERROR] No API key"},
      {"groq", R"({"other":"x"})", 0, "[GROQ ERROR] No API key"},
      {"groq", "not json", 0, "[GROQ ERROR] No API key"},
      {"groq", R"({"groq":5})", 9, ""},
      {"groq", R"({"groq":"gsk\r\nX-Injected: 1"})", 9, ""},
      {"cloudflare", R"({"cloudflare":"token-only"})", 0,
       "[CLOUDFLARE ERROR] Cloudflare key must be \"ACCOUNT_ID:API_TOKEN\""},
      {"cloudflare", R"({"cloudflare":":token"})", 0,
       "[CLOUDFLARE ERROR] Cloudflare key must be \"ACCOUNT_ID:API_TOKEN\""},
      {"cloudflare", R"({"cloudflare":"acc:"})", 0,
       "[CLOUDFLARE ERROR] Cloudflare key must be \"ACCOUNT_ID:API_TOKEN\""},
  };
  for (const Case& c : cases) {
    // The previous row's file is removed first; otherwise the "-" row and later ones could find an
    // old key.
    const std::string file = data_ + "/workers_keys.enc";
    ::unlink(file.c_str());
    if (c.keys.rfind("raw:", 0) == 0) {
      vt::WriteAll(file, c.keys.substr(4));
    } else if (c.keys != "-") {
      Keys(c.keys);
    }
    std::string out;
    EXPECT_EQ(Call(c.provider, "m", stub.Url(), out), c.code) << c.keys;
    EXPECT_EQ(out, c.out) << c.keys;
  }
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(Relay, RefusesWhatThePhpRelayShouldDo) {
  Keys(R"({"groq":"g"})");
  HttpStub stub([](const HttpStubRequest&) { return HttpStubReply::Status(200, "{}"); });
  const std::string bad_utf8 = dir_.Write("bad.txt", "\xff\xfe");
  const std::string empty = dir_.Write("empty.txt", "");
  // Each row breaks one thing and keeps the rest valid, so a 9 points to that one input. "Groq"
  // shows that provider names are case-sensitive, and the last rows cover a prompt that is invalid
  // UTF-8, empty, missing or a folder.
  struct Case {
    std::string provider, model, base, prompt;
  } cases[] = {
      {"openai", "m", stub.Url(), ""},
      {"Groq", "m", stub.Url(), ""},
      {"groq", "", stub.Url(), ""},
      {"groq", "-m", stub.Url(), ""},
      {"groq", "a/../b", stub.Url(), ""},
      {"groq", "m?x", stub.Url(), ""},
      {"groq", "m", "http://192.0.2.1:1/", ""},
      {"groq", "m", "ftp://127.0.0.1/", ""},
      {"groq", "m", stub.Url(), bad_utf8},
      {"groq", "m", stub.Url(), empty},
      {"groq", "m", stub.Url(), dir_.File("none.txt")},
      {"groq", "m", stub.Url(), dir_.path()},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Call(c.provider, c.model, c.base, out, c.prompt), 9)
        << c.provider << " " << c.model << " " << c.base << " " << c.prompt;
    EXPECT_EQ(out, "");
  }
  std::string out;
  // A missing or empty data folder is refused, unlike an existing folder without a key file, which
  // gives "No API key" and code 0.
  data_ = dir_.File("no-data");
  EXPECT_EQ(Call("groq", "m", stub.Url(), out), 9);
  data_.clear();
  EXPECT_EQ(Call("groq", "m", stub.Url(), out), 9);
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(Relay, WithoutSettingsAKeyFileIsRefused) {
  Keys(R"({"groq":"g"})");
  // Both sources of the key text are hidden. RunRelay is then called directly, because Call would
  // set the variable again.
  ScopedEnv path("VELMORA_RELAY_SETTINGS", dir_.File("none.json"));
  ScopedEnv key("VELMORA_WORKER_KEY_TEXT", "");
  std::string out = "stale";
  EXPECT_EQ(RunRelay("groq", "m", prompt_, data_, "http://127.0.0.1:1", out), 9);
  EXPECT_EQ(out, "");
}

}  // namespace
