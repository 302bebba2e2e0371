/*
 * Sends one prompt to one of three model services with the user's stored key and returns the
 * answer or an error line. RunRelay checks the request, reads the prompt, decrypts the key file,
 * makes one POST and reads the reply in the service's own format. Failures meant for the user
 * become "[NAME ERROR] ..." text with code 0, whereas cases the relay declines throw TRefused and
 * end as code 9 without output. The decryption key comes from the machine id and a configured
 * text, so both must match those used for encryption.
 */
#include "tools/vlm_workers.hpp"

#include "common/base64.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/ssl_lib.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "core/vlm_https.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace {

constexpr size_t kPromptLimit = 16 * 1024 * 1024;
constexpr size_t kKeyFileLimit = 1024 * 1024;
constexpr size_t kSmallFileLimit = 64 * 1024;
constexpr int kJsonDepthLimit = 256;
constexpr int32_t kRelayTimeoutS = 60;
// Once decoded, the key file holds the IV, then the tag, then the encrypted data, in these sizes.
constexpr size_t kIvBytes = 12;
constexpr size_t kTagBytes = 16;
// The values of OpenSSL's EVP_CTRL_AEAD_SET_IVLEN and EVP_CTRL_AEAD_SET_TAG.
constexpr int kGcmSetIvLen = 9;
constexpr int kGcmSetTag = 17;

std::string g_machine_id_path = "/etc/machine-id";

// Overwrites the bytes before they are freed.
void Wipe(std::string& text) {
  // Unlike a plain memset, explicit_bzero is not dropped by the optimiser when the memory is not
  // read afterwards.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Holds secret text and wipes it at the end of the scope, also when an exception unwinds through
// it.
struct TWiped {
  std::string text;
  ~TWiped() { Wipe(text); }
};

// Walks the values of arrays and objects down to their strings; member names are not touched.
void WipeJsonStrings(Json& node) {
  if (node.is_string()) {
    Wipe(node.get_ref<std::string&>());
  } else if (node.is_structured()) {
    for (Json& child : node) WipeJsonStrings(child);
  }
}

struct TWipedJson {
  Json value;
  ~TWipedJson() { WipeJsonStrings(value); }
};

bool IsBlankKeyByte(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; }

bool IsPrintableAscii(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// ---- Settings and machine id -----------------------------------------------

std::string AcceptedSetting(const std::string& value, size_t length) {
  // A setting of the wrong length or with unprintable bytes is treated as not set, without an
  // error.
  return IsPrintableAscii(value, length) ? value : std::string();
}

// The file's members, or an empty object when it is missing or unusable.
Json ReadSettingsFile(const std::string& path) {
  Json settings = Json::object();
  if (path.empty()) return settings;
  try {
    Json parsed;
    if (TryParseJson(ReadFileRaw(path, kSmallFileLimit), parsed) && parsed.is_object()) {
      settings = std::move(parsed);
    }
  } catch (const std::exception&) {
  }
  return settings;
}

// Trimmed content of the machine-id file; false when it cannot be read.
bool ReadMachineId(std::string& id) {
  struct stat info {};
  // False makes DecryptWorkerKeys turn to the fallback id. An empty but readable file gives true
  // and an empty id, so the fallback is not used for it.
  if (::stat(g_machine_id_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  try {
    id = TrimKeyText(ReadFileRaw(g_machine_id_path, kSmallFileLimit));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Decryption ------------------------------------------------------------

struct TCipherCtx {
  // The library table must outlive the context, because the destructor frees through it.
  const TCryptoLib* lib;
  EVP_CIPHER_CTX* ctx;
  ~TCipherCtx() { lib->EVP_CIPHER_CTX_free(ctx); }
};

// Plaintext only when the final step has checked the tag.
std::string GcmDecrypt(const TCryptoLib& lib, const unsigned char* key, const std::string& iv, const std::string& tag,
                       const std::string& data) {
  EVP_CIPHER_CTX* raw = lib.EVP_CIPHER_CTX_new();
  if (!raw) RaiseRefused("cipher context");
  TCipherCtx ctx{&lib, raw};
  TWiped out;
  out.text.assign(data.size() + 32, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.text.data());
  int out_len = 0;
  int final_len = 0;
  // The control call takes a non-const pointer, hence a copy of the tag.
  std::string tag_copy = tag;
  // The order matters: cipher first, then the IV length, then the key and IV, which are read by
  // that length. The tag must be in place before the final step, which fails if it does not match.
  const bool decrypted =
      lib.EVP_DecryptInit_ex(raw, lib.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      lib.EVP_CIPHER_CTX_ctrl(raw, kGcmSetIvLen, static_cast<int>(iv.size()), nullptr) == 1 &&
      lib.EVP_DecryptInit_ex(raw, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      lib.EVP_DecryptUpdate(raw, out_bytes, &out_len, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size())) == 1 &&
      lib.EVP_CIPHER_CTX_ctrl(raw, kGcmSetTag, static_cast<int>(tag_copy.size()), tag_copy.data()) == 1 &&
      lib.EVP_DecryptFinal_ex(raw, out_bytes + out_len, &final_len) == 1;
  // Bytes already decrypted are dropped and wiped with `out`, so a caller never sees data whose
  // tag failed.
  if (!decrypted) return {};
  return out.text.substr(0, static_cast<size_t>(out_len + final_len));
}

// ---- Requests --------------------------------------------------------------

struct TProvider {
  const char* id;
  const char* default_base;
};

// Ids are matched exactly, in lower case. The bases have no slash at the end, since RequestUrl
// adds paths that begin with one.
const TProvider kProviders[] = {
    {"groq", "https://api.groq.com/openai/v1"},
    {"huggingface", "https://router.huggingface.co/hf-inference"},
    {"cloudflare", "https://api.cloudflare.com/client/v4"},
};

const TProvider* FindProvider(const std::string& id) {
  for (const TProvider& p : kProviders) {
    if (id == p.id) return &p;
  }
  return nullptr;
}

struct TRelayCall {
  std::string provider, tag, model, prompt, base;
  TWiped key;  // the credential: the key, or the Cloudflare API token
  std::string account;
};

// The model goes into the path as it is, which relies on IsAcceptedModelName having passed it. The
// account comes from the key file and is percent-encoded. Whatever is not groq or huggingface is
// taken as cloudflare, because CheckRequest lets no other provider through.
std::string RequestUrl(const TRelayCall& c) {
  if (c.provider == "groq") return c.base + "/chat/completions";
  if (c.provider == "huggingface") return c.base + "/models/" + c.model;
  return c.base + "/accounts/" + PercentEncode(c.account) + "/ai/run/" + c.model;
}

// Groq takes the model's name in the body, while the other two have it in the URL.
std::string RequestBody(const TRelayCall& c) {
  if (c.provider == "groq") {
    return "{\"model\":" + JsonQuote(c.model) + ",\"messages\":[{\"role\":\"user\",\"content\":" + JsonQuote(c.prompt) +
           "}],\"max_tokens\":2000}";
  }
  if (c.provider == "huggingface") return "{\"inputs\":" + JsonQuote(c.prompt) + "}";
  return "{\"messages\":[{\"role\":\"user\",\"content\":" + JsonQuote(c.prompt) + "}]}";
}

struct TAnswer {
  bool success = true;
  std::string text;   // the answer when success
  std::string error;  // the error text otherwise
};

TAnswer Failed(const std::string& error) { return TAnswer{false, "", error}; }

// Follows the keys one by one; "0" picks the first element of an array. A missing step gives
// nullptr, which JsonChild passes on, so callers test the end result alone.
const Json* Path(const Json* node, std::initializer_list<const char*> keys) {
  for (const char* key : keys) node = JsonChild(node, key);
  return node;
}

// A null `json` means the body did not parse. An error object supplies its message, while an error
// of another kind gives the general text. A reply without content counts as a success with an
// empty answer.
TAnswer ReadGroq(const Json* json) {
  if (!json) return Failed("Bad JSON from Groq");
  if (const Json* error = JsonChild(json, "error")) {
    if (IsJsonContainer(error)) return Failed(JsonTextOf(JsonChild(error, "message"), "Groq error"));
    return Failed("Groq error");
  }
  return TAnswer{true, JsonTextOf(Path(json, {"choices", "0", "message", "content"}), ""), ""};
}

TAnswer ReadHuggingFace(const Json* json) {
  if (!json) return Failed("Bad response from HuggingFace");
  if (const Json* error = JsonChild(json, "error")) return Failed(JsonTextOf(error, ""));
  // A reply that is neither an error nor a list with one of the two text members is refused, so it
  // ends as code 9 and not as an error line.
  if (!json->is_array()) RaiseRefused("not a list");
  const Json* first = JsonChild(json, "0");
  if (const Json* text = JsonChild(first, "generated_text")) {
    return TAnswer{true, JsonTextOf(text, ""), ""};
  }
  if (const Json* text = JsonChild(first, "translation_text")) {
    return TAnswer{true, JsonTextOf(text, ""), ""};
  }
  RaiseRefused("pretty-printed JSON fallback");
}

TAnswer ReadCloudflare(const Json* json) {
  if (!json) return Failed("Bad JSON from Cloudflare");
  // The success member decides, not the presence of errors. Without a message in the first error
  // the general text is used.
  if (JsonTruthy(JsonChild(json, "success"))) {
    return TAnswer{true, JsonTextOf(Path(json, {"result", "response"}), ""), ""};
  }
  return Failed(JsonTextOf(Path(json, {"errors", "0", "message"}), "Cloudflare error"));
}

TAnswer ReadAnswer(const TRelayCall& c, const THttpsResult& r) {
  // Handled before any parsing because these bodies are raw media. Both prefixes are six
  // characters long, so one cut serves both, and the result is a data URL with the full content
  // type.
  if (c.provider == "huggingface" && (AsciiLowerCase(r.ContentType.substr(0, 6)) == "image/" ||
                                      AsciiLowerCase(r.ContentType.substr(0, 6)) == "audio/")) {
    return TAnswer{true, "data:" + r.ContentType + ";base64," + Base64Encode(r.Body), ""};
  }
  Json json;
  const Json* parsed = ParseRelayJson(r.Body, json) ? &json : nullptr;
  if (c.provider == "groq") return ReadGroq(parsed);
  if (c.provider == "huggingface") return ReadHuggingFace(parsed);
  return ReadCloudflare(parsed);
}

// ---- RunRelay steps --------------------------------------------------------

void CheckRequest(const std::string& provider, const std::string& model, const std::string& prompt_file,
                  const std::string& base_override) {
  // All checks run before a file is read or a connection made. RelayOnce also depends on this one,
  // as it uses the result of FindProvider without testing it for null.
  if (!FindProvider(provider)) RaiseRefused("provider not handled here");
  if (model.empty() || prompt_file.empty()) RaiseRefused("missing model or prompt file");
  if (!IsAcceptedModelName(model)) RaiseRefused("model name not accepted");
  if (!base_override.empty() && !IsAcceptedWorkerBase(base_override)) {
    RaiseRefused("worker base not accepted");
  }
}

std::string ReadPrompt(const std::string& prompt_file) {
  struct stat info {};
  // A missing prompt file is refused here and gives code 9; ReadFileRaw would report it with
  // EFileError, which is not a TRefused.
  if (::stat(prompt_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    RaiseRefused("prompt file not readable");
  }
  std::string prompt = ReadFileRaw(prompt_file, kPromptLimit);
  if (prompt.empty()) RaiseRefused("empty prompt");
  // The prompt is put into a JSON body, and JSON text must be UTF-8.
  if (!IsValidUtf8(prompt)) RaiseRefused("not valid UTF-8");
  return prompt;
}

// The provider's key from the key file, or "" when there is none.
void ReadProviderKey(const std::string& data_dir, const std::string& provider, TWiped& key) {
  std::string key_file = data_dir;
  // Needs a non-empty folder name, since back() on an empty string is undefined; RelayOnce checks
  // this beforehand.
  if (key_file.back() != '/') key_file += '/';
  key_file += "workers_keys.enc";
  struct stat info {};
  // A missing file leaves the key empty, as do an empty file, a failed decryption, unparsable
  // content and a missing entry. RelayOnce reports all of these as "No API key".
  if (::stat(key_file.c_str(), &info) != 0) return;
  const std::string text = TrimKeyText(ReadFileRaw(key_file, kKeyFileLimit));
  if (text.empty()) return;
  TWiped plaintext;
  plaintext.text = DecryptWorkerKeys(text, LoadRelaySettings());
  if (plaintext.text.empty()) return;
  TWipedJson keys;
  if (!ParseRelayJson(plaintext.text, keys.value)) return;
  const Json* node = JsonChild(&keys.value, provider);
  if (!node) return;
  if (!node->is_string()) RaiseRefused("key is not text");
  key.text = node->get_ref<const std::string&>();
  // A line feed inside the key would split the Authorization header into several.
  if (HasControlByte(key.text)) RaiseRefused("key holds control bytes");
}

// False with the Cloudflare key error in `output`.
bool SplitCloudflareKey(TRelayCall& c, std::string& output) {
  // Splits at the first colon, so "acc:tok:1" gives the account acc and the token tok:1. Both
  // sides must be non-empty.
  const size_t p = c.key.text.find(':');
  if (p == std::string::npos || p == 0 || p + 1 == c.key.text.size()) {
    output = "[CLOUDFLARE ERROR] Cloudflare key must be \"ACCOUNT_ID:API_TOKEN\"";
    return false;
  }
  c.account = c.key.text.substr(0, p);
  std::string token = c.key.text.substr(p + 1);
  // The token has been copied out, so the joined key can be wiped before the token takes its
  // place.
  Wipe(c.key.text);
  c.key.text = std::move(token);
  return true;
}

std::string Exchange(TRelayCall& c) {
  TWiped authorization;
  authorization.text = "Authorization: Bearer " + c.key.text;
  std::vector<std::string> headers = {"Content-Type: application/json", authorization.text};
  const THttpsResult r = HttpsRequest({.method = "POST",
                                       .url = RequestUrl(c),
                                       .body = RequestBody(c),
                                       .headers = headers,
                                       .timeout_s = kRelayTimeoutS});
  // The vector holds its own copy of the header line, which the destructor of `authorization` does
  // not reach.
  Wipe(headers[1]);
  if (!r.OK) return "[" + c.tag + " ERROR] curl: " + r.Error;
  // A redirect is refused and produces no error line. Statuses from 400 up become one, and the
  // rest are read as answers.
  if (r.Status >= 300 && r.Status <= 399) RaiseRefused("redirect");
  if (r.Status >= 400) return "[" + c.tag + " ERROR] " + HttpErrorText(r.Status, r.Body);
  TAnswer answer = ReadAnswer(c, r);
  return answer.success ? answer.text : "[" + c.tag + " ERROR] " + answer.error;
}

int RelayOnce(const std::string& provider, const std::string& model, const std::string& prompt_file,
              const std::string& data_dir, const std::string& base_override, std::string& output) {
  CheckRequest(provider, model, prompt_file, base_override);
  TRelayCall c;
  c.provider = provider;
  c.model = model;
  c.prompt = ReadPrompt(prompt_file);
  c.tag = AsciiUpperCase(provider);
  c.base = base_override.empty() ? FindProvider(provider)->default_base : base_override;
  if (data_dir.empty() || !IsFolder(data_dir, ELinks::Follow)) {
    RaiseRefused("no per-user data folder (the PHP then reads the shared one)");
  }
  ReadProviderKey(data_dir, provider, c.key);
  // The text "0" counts as no key, just as JsonTruthy takes it for false.
  if (c.key.text.empty() || c.key.text == "0") {
    output = "[" + c.tag + " ERROR] No API key";
    return 0;
  }
  // The error text is already in `output`, so this still counts as a handled request.
  if (provider == "cloudflare" && !SplitCloudflareKey(c, output)) return 0;
  output = Exchange(c);
  return 0;
}

}  // namespace

void RaiseRefused(const std::string& message) { throw TRefused(message); }

int RunRelay(const std::string& provider, const std::string& model, const std::string& prompt_file,
             const std::string& data_dir, const std::string& base_override, std::string& output) {
  output.clear();
  try {
    return RelayOnce(provider, model, prompt_file, data_dir, base_override, output);
  } catch (const TRefused&) {
    output.clear();
    return 9;
  }
}

TRelayArgs FillRelayArgs(const TParams& p) {
  TRelayArgs a;
  a.provider = Param(p, 2);
  a.model = Param(p, 3);
  a.prompt_file = Param(p, 4);
  a.data_override = EnvText("VELMORA_DATA_OVERRIDE");
  a.worker_base = EnvText("VELMORA_WORKER_BASE");
  return a;
}

int RelayMode(const TModeContext& context) {
  const TRelayArgs a = FillRelayArgs(context.params);
  std::string output;
  const int code = RunRelay(a.provider, a.model, a.prompt_file, a.data_override, a.worker_base, output);
  // A refusal prints nothing, so the exit code alone tells the caller about it.
  if (code == 0) std::cout << output;
  return code;
}

// ---- Settings ----------------------------------------------------------------

std::string RelaySettingsPath() {
  // The first variable that is set wins, in the order shown. When none is set the path is empty,
  // which ReadSettingsFile treats as no file.
  const std::string named = EnvText("VELMORA_RELAY_SETTINGS");
  if (!named.empty()) return named;
  const std::string config = EnvText("XDG_CONFIG_HOME");
  if (!config.empty()) return config + "/velmora/relay.json";
  const std::string home = EnvText("HOME");
  return home.empty() ? std::string() : home + "/.config/velmora/relay.json";
}

TRelaySettings LoadRelaySettings() {
  TRelaySettings s;
  s.key_text = EnvText("VELMORA_WORKER_KEY_TEXT");
  s.fallback_id = EnvText("VELMORA_WORKER_FALLBACK_ID");
  // Each value is taken from the environment first, and the file is opened only if one is still
  // missing. The checks come last, so a malformed environment value ends up empty and is not
  // replaced from the file.
  if (s.key_text.empty() || s.fallback_id.empty()) {
    const Json file = ReadSettingsFile(RelaySettingsPath());
    if (s.key_text.empty()) s.key_text = JsonStr(file, "key_text");
    if (s.fallback_id.empty()) s.fallback_id = JsonStr(file, "fallback_machine_id");
  }
  s.key_text = AcceptedSetting(s.key_text, kKeyTextLength);
  s.fallback_id = AcceptedSetting(s.fallback_id, kFallbackIdLength);
  return s;
}

// Changes the path for the whole process, for reads made after the call.
void SetMachineIdPathForTest(const std::string& path) { g_machine_id_path = path; }

// ---- Pieces ------------------------------------------------------------------

bool LoadCrypto() { return LoadCryptoLib() != nullptr; }

std::string ReadFileRaw(const std::string& path, size_t limit) {
  // Opened without blocking, so a FIFO gets as far as the regular-file check instead of hanging in
  // open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) throw EFileError("cannot open " + path + ": " + strerror(errno));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) RaiseRefused("not a regular file");
  if (static_cast<uint64_t>(info.st_size) > limit) RaiseRefused("file too large");
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EFileError("cannot read " + path + ": " + strerror(errno));
    if (n == 0) return bytes;
    // Checked again while reading, since the file may have grown after fstat. The test comes
    // before the append, so `bytes` never exceeds the limit.
    if (bytes.size() + static_cast<size_t>(n) > limit) RaiseRefused("file too large");
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string TrimKeyText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankKeyByte(text[begin])) ++begin;
  while (end > begin && IsBlankKeyByte(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also returned for "=", which DecodeKeyBase64 handles before it asks for a value.
  return -1;
}

}  // namespace

// Collects six bits per character and emits a byte whenever eight are ready: "TWFu" has the values
// 19, 22, 5 and 46 and gives "Man". Blanks are skipped. A foreign character, or data after a "=",
// gives `ok` false and no bytes, while a wrong length is refused by an exception.
void DecodeKeyBase64(const std::string& text, std::string& bytes, bool& ok) {
  ok = false;
  bytes.clear();
  size_t counted = 0;
  int fills = 0;
  uint32_t pending = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    ++counted;
    if (c == '=') {
      ++fills;
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0 || fills > 0) {
      bytes.clear();
      return;
    }
    // Older bits fall off the top of the unsigned value, which does no harm: their bytes have
    // already been emitted.
    pending = (pending << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((pending >> bits) & 0xFF));
    }
  }
  // Padding is part of the count: "TWE=" has four characters, one of them a fill, and gives two
  // bytes.
  if (fills > 2 || counted % 4 != 0) RaiseRefused("base64 length");
  ok = true;
}

std::string DecryptWorkerKeys(const std::string& text, const TRelaySettings& settings) {
  if (text.empty()) return {};
  const TCryptoLib* lib = LoadCryptoLib();
  if (!lib) RaiseRefused("libcrypto.so.3 not available");
  std::string bytes;
  bool ok = false;
  DecodeKeyBase64(text, bytes, ok);
  // At least one encrypted byte must follow the 28 bytes of IV and tag. Damaged content gives "",
  // as if there were no key, while missing settings or a missing library are refused.
  if (!ok || bytes.size() <= kIvBytes + kTagBytes) return {};
  if (settings.key_text.empty()) RaiseRefused("no key-derivation text");
  TWiped machine;
  if (!ReadMachineId(machine.text)) {
    if (settings.fallback_id.empty()) RaiseRefused("no fallback machine id");
    machine.text = settings.fallback_id;
  }
  TWiped material;
  // The id comes first and the configured text follows without a separator. The SHA-256 of the two
  // is the 32-byte AES key, so a change to either makes the tag check fail.
  material.text = machine.text + settings.key_text;
  unsigned char digest[32];
  if (!lib->SHA256(reinterpret_cast<const unsigned char*>(material.text.data()), material.text.size(), digest)) {
    RaiseRefused("sha256 failed");
  }
  std::string plaintext = GcmDecrypt(*lib, digest, bytes.substr(0, kIvBytes), bytes.substr(kIvBytes, kTagBytes),
                                     bytes.substr(kIvBytes + kTagBytes));
  // The digest is a plain array, so no TWiped destructor clears it.
  explicit_bzero(digest, sizeof digest);
  return plaintext;
}

bool ParseRelayJson(const std::string& text, Json& out) {
  bool too_deep = false;
  const Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    // Nesting deeper than 256 sets the flag, and from then on values are discarded. The flag is
    // tested after parsing because discarding by itself raises no error.
    if (depth > kJsonDepthLimit) too_deep = true;
    return !too_deep;
  };
  try {
    out = Json::parse(text, limit, true);
  } catch (const Json::exception&) {
    return false;
  }
  // A bare number or string at the top also counts as a failure. `out` is meaningful only when the
  // result is true.
  return !too_deep && out.is_structured();
}

const Json* JsonChild(const Json* node, const std::string& key) {
  if (!node) return nullptr;
  const Json* child = nullptr;
  if (node->is_object()) {
    const auto it = node->find(key);
    if (it != node->end()) child = &*it;
  } else if (node->is_array()) {
    // An array takes the key as an index when it is a plain decimal: "0" and "12" are accepted,
    // "01" and "-1" are not. At most 18 digits fit into 64 bits, so stoull cannot overflow.
    const bool canonical = !key.empty() && key.size() <= 18 &&
                           key.find_first_not_of("0123456789") == std::string::npos && (key == "0" || key[0] != '0');
    if (canonical) {
      const size_t index = std::stoull(key);
      if (index < node->size()) child = &(*node)[index];
    }
  }
  // A JSON null is treated like a missing member, so callers need one test for both.
  return child && !child->is_null() ? child : nullptr;
}

bool IsJsonContainer(const Json* node) { return node && node->is_structured(); }

std::string JsonTextOf(const Json* node, const std::string& def) {
  if (!node) return def;
  // The default covers missing values only; a number or object in place of text is refused, not
  // converted.
  if (!node->is_string()) RaiseRefused("a non-text value where text is expected");
  return node->get<std::string>();
}

// Zero, "", "0" and an empty array or object are false, and so is a missing node. Other text is
// true, even "false".
bool JsonTruthy(const Json* node) {
  if (!node || node->is_null()) return false;
  if (node->is_boolean()) return node->get<bool>();
  if (node->is_number_float()) return node->get<double>() != 0.0;  // NaN is true
  if (node->is_number_unsigned()) return node->get<uint64_t>() != 0;
  if (node->is_number()) return node->get<int64_t>() != 0;
  if (node->is_string()) {
    const std::string& s = node->get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  return !node->empty();
}

// Status 429 with {"error":{"message":"slow down"}} gives "HTTP 429: slow down". Without a usable
// error text the first 300 bytes of the body are shown, and with an empty body the status stands
// alone.
std::string HttpErrorText(int32_t status, const std::string& body) {
  std::string detail;
  Json json;
  if (ParseRelayJson(body, json)) {
    const Json* e = JsonChild(&json, "error");
    if (IsJsonContainer(e)) {
      const Json* m = JsonChild(e, "message");
      if (!m) RaiseRefused("error is not text");
      detail = JsonTextOf(m, "");
    } else if (e) {
      detail = JsonTextOf(e, "");
    }
  }
  if (detail.empty() || detail == "0") detail = body.substr(0, 300);
  std::string text = "HTTP " + std::to_string(status);
  if (!detail.empty() && detail != "0") text += ": " + detail;
  return text;
}

bool IsAcceptedModelName(const std::string& model) {
  // The name becomes part of a URL path, so ".." and characters such as "?", "#", "%" and spaces
  // are kept out. "org/model-7b" is accepted, "../x" is not.
  if (model.empty() || model[0] == '-' || model.find("..") != std::string::npos) return false;
  for (char c : model) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && std::string_view("._-:/@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsAcceptedWorkerBase(const std::string& base) {
  bool is_tls = false;
  std::string host, path;
  int32_t port = 0;
  if (HasControlByte(base) || !ParseHttpUrl(base, is_tls, host, port, path)) return false;
  // HTTPS may go to any host. Plain HTTP would carry the key unencrypted, so it is limited to this
  // machine.
  if (is_tls) return true;
  if (host == "localhost") return true;
  in_addr address{};
  // The address is stored in network byte order; after ntohl the top byte is the first number of
  // the dotted form, and 127 marks the loopback range. Host names other than localhost fail in
  // inet_pton.
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}
