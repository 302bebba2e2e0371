// `vlmengine relay` as the agent loop and the web app meet it: a key file
// written by an independent libcrypto writer, a loopback stand-in for the
// provider, stdout and the exit code.
#include "support/http_stub.hpp"
#include "support/test_support.hpp"
#include "support/worker_keys.hpp"

#include <gtest/gtest.h>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// The fixture gives a test its own folder with a data directory, a prompt file and an environment
// in opts_. Keys() must run before Relay() in a test that expects a key to be found. A test that
// needs another environment edits opts_ first, since Relay() starts from a copy of it.
class RelayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/data";
    // Writing this empty file makes data_ exist as a folder before Keys() puts the key file into
    // it.
    dir_.Write("data/.keep", "");
    prompt_ = dir_.Write("prompt.txt", "What is 2+2?");
    opts_.env["VELMORA_DATA_OVERRIDE"] = data_;
    opts_.env["VELMORA_WORKER_KEY_TEXT"] = vt::kTestKeyText;
    opts_.env["VELMORA_WORKER_FALLBACK_ID"] = vt::kTestFallbackId;
    opts_.env["VLMENGINE_ADAPTERS"] = dir_.path();
    // Settings named by the developer's own shell would otherwise reach the engine. With these two
    // gone and HOME in the temp folder, a settings file is found only if the test writes it below
    // dir_.
    opts_.unset = {"VELMORA_RELAY_SETTINGS", "XDG_CONFIG_HOME"};
    opts_.env["HOME"] = dir_.path();
  }

  // A second call replaces the key file, which the tampering test uses to get back to a good one.
  void Keys(const std::string& plaintext) {
    vt::WriteWorkerKeys(data_ + "/workers_keys.enc", vt::MachineIdOfThisHost(), plaintext);
  }

  vt::RunResult Relay(const std::string& provider, const std::string& model, const std::string& base) {
    vt::RunOptions opts = opts_;
    opts.env["VELMORA_WORKER_BASE"] = base;
    return vt::Run({vt::BinPath("vlmengine"), "relay", provider, model, prompt_}, opts);
  }

  vt::TempDir dir_;
  std::string data_, prompt_;
  vt::RunOptions opts_;
};

TEST_F(RelayCli, GroqRoundTrip) {
  Keys(R"({"groq":"gsk_live_1"})");
  HttpStub stub([](const HttpStubRequest&) {
    return HttpStubReply::Status(200, R"({"choices":[{"message":{"content":"4"}}]})",
                                 "Content-Type: application/json\r\n");
  });
  const vt::RunResult r = Relay("groq", "llama-3.1-8b-instant", stub.Url("/openai/v1"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "4");
  // ASSERT stops the test here, because indexing an empty request list on the next line would be
  // undefined.
  ASSERT_EQ(stub.RequestCount(), 1u);
  const HttpStubRequest q = stub.Requests()[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/openai/v1/chat/completions");
  EXPECT_EQ(q.Header("Authorization"), "Bearer gsk_live_1");
  // The whole body is compared as text, so the order of the fields and the token limit are pinned
  // along with the prompt read from the file.
  EXPECT_EQ(
      q.body,
      R"({"model":"llama-3.1-8b-instant","messages":[{"role":"user","content":"What is 2+2?"}],"max_tokens":2000})");
}

TEST_F(RelayCli, TamperedKeyFileAndRedirect) {
  Keys(R"({"groq":"gsk_live_1"})");
  const std::string file = data_ + "/workers_keys.enc";
  std::string text = vt::ReadAll(file);
  // An A becomes B and anything else becomes A, so the character always changes while the length
  // stays the same.
  text[40] = text[40] == 'A' ? 'B' : 'A';
  vt::WriteAll(file, text);
  HttpStub stub(
      [](const HttpStubRequest&) { return HttpStubReply::Status(302, "", "Location: https://login.example/\r\n"); });
  vt::RunResult r = Relay("groq", "m", stub.Url());
  EXPECT_EQ(r.exit_code, 0);
  // A key file that fails to open counts as having no key: the message is printed as the answer
  // with exit code 0, and nothing is sent.
  EXPECT_EQ(r.out, "[GROQ ERROR] No API key");
  EXPECT_EQ(stub.RequestCount(), 0u);

  Keys(R"({"groq":"gsk_live_1"})");
  r = Relay("groq", "m", stub.Url());
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "");
  // The count covers both runs: none from the first and one from the second, so the redirect led
  // to no further request here.
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST_F(RelayCli, HuggingFaceImage) {
  Keys(R"({"huggingface":"hf_1"})");
  HttpStub stub(
      [](const HttpStubRequest&) { return HttpStubReply::Status(200, "PNGDATA", "Content-Type: image/png\r\n"); });
  const vt::RunResult r = Relay("huggingface", "org/diffusion", stub.Url("/hf-inference"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // PNGDATA is 7 bytes: two groups of three give 8 characters, and the last byte gives 2 more and
  // two padding signs, 12 in all.
  EXPECT_EQ(r.out, "data:image/png;base64,UE5HREFUQQ==");
  ASSERT_EQ(stub.RequestCount(), 1u);
  EXPECT_EQ(stub.Requests()[0].target, "/hf-inference/models/org/diffusion");
}

TEST_F(RelayCli, SettingsFromTheNamedFile) {
  Keys(R"({"groq":"gsk_1"})");
  HttpStub stub([](const HttpStubRequest&) {
    return HttpStubReply::Status(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  opts_.env.erase("VELMORA_WORKER_KEY_TEXT");
  // Erasing removes the fixture's value; the unset entry also keeps out one inherited from the
  // shell that runs the tests.
  opts_.unset.push_back("VELMORA_WORKER_KEY_TEXT");
  vt::RunResult r = Relay("groq", "m", stub.Url());
  EXPECT_EQ(r.exit_code, 9) << "no key-derivation text anywhere";
  EXPECT_EQ(r.out, "");

  // This file is the only difference between the two runs, so the success must come from its
  // key_text.
  dir_.Write(".config/velmora/relay.json", "{\"key_text\":\"" + vt::kTestKeyText + "\"}");
  r = Relay("groq", "m", stub.Url());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
}

TEST_F(RelayCli, RefusalsPrintNothing) {
  Keys(R"({"groq":"gsk_1"})");
  HttpStub stub([](const HttpStubRequest&) { return HttpStubReply::Status(200, "{}"); });
  // Each case spoils one part of a valid call: the provider, a model that looks like an option,
  // and a base address that is not loopback.
  for (const auto& [provider, model, base] :
       {std::tuple<std::string, std::string, std::string>{"openai", "m", stub.Url()},
        {"groq", "--model", stub.Url()},
        {"groq", "m", "http://198.51.100.7/"}}) {
    const vt::RunResult r = Relay(provider, model, base);
    EXPECT_EQ(r.exit_code, 9) << provider << " " << model << " " << base;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(stub.RequestCount(), 0u);
}

}  // namespace
