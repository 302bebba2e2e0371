// The worker relay: one prompt to a hosted inference service (Groq, Hugging
// Face, Cloudflare) with the user's API key from the encrypted worker key
// file, and the answer text back. Callers: the `relay` mode and the agent
// loop. Whatever the relay does not handle the way the web app's own PHP
// relay would, it refuses with exit code 9 and no output, and the caller runs
// that script instead.
//
// libcrypto is bound at run time (common/ssl_lib). The key-derivation text
// and the fallback machine id are settings (TRelaySettings) with no value in
// the program; without them a key file cannot be read and the relay refuses.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <stdexcept>
#include <string>

// A refusal: RunRelay answers 9 with an empty output. The reason stays
// internal.
class TRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void RaiseRefused(const std::string& message);

struct TRelayArgs {
  std::string provider, model, prompt_file, data_override, worker_base;
};
// Parameters 2, 3 and 4; VELMORA_DATA_OVERRIDE and VELMORA_WORKER_BASE.
TRelayArgs FillRelayArgs(const TParams& params);

// The `relay` mode: on 0 the output without a line feed, else nothing.
int RelayMode(const TModeContext& context);

// 0 with `output` set (the answer or an error text shown as the answer), or
// 9 with `output` empty. Failures other than refusals (a prompt or key file
// that exists but cannot be opened) are thrown to the caller.
int RunRelay(const std::string& provider, const std::string& model, const std::string& prompt_file,
             const std::string& data_dir, const std::string& base_override, std::string& output);

// ---- Settings --------------------------------------------------------------

constexpr size_t kKeyTextLength = 34;
constexpr size_t kFallbackIdLength = 23;

// Each value is taken from its environment variable, else from the settings
// file; a value that is not printable ASCII of its exact length is absent.
struct TRelaySettings {
  std::string key_text;     // VELMORA_WORKER_KEY_TEXT, "key_text"
  std::string fallback_id;  // VELMORA_WORKER_FALLBACK_ID, "fallback_machine_id"
};
// $VELMORA_RELAY_SETTINGS, else $XDG_CONFIG_HOME/velmora/relay.json, else
// $HOME/.config/velmora/relay.json.
std::string RelaySettingsPath();
TRelaySettings LoadRelaySettings();

// ---- Pieces, exposed for tests ---------------------------------------------

bool LoadCrypto();
// Whole file; throws EFileError when it cannot be opened or read, and
// refuses what is not a regular file or is larger than `limit`.
std::string ReadFileRaw(const std::string& path, size_t limit);
std::string TrimKeyText(const std::string& text);
void DecodeKeyBase64(const std::string& text, std::string& bytes, bool& ok);
// The key file's plaintext, or "" when the file holds no keys or the
// authentication fails.
std::string DecryptWorkerKeys(const std::string& text, const TRelaySettings& settings);

// False when the text is not JSON, nests too deep, or is JSON but neither
// array nor object.
bool ParseRelayJson(const std::string& text, Json& out);
const Json* JsonChild(const Json* node, const std::string& key);
bool IsJsonContainer(const Json* node);
std::string JsonTextOf(const Json* node, const std::string& def);
bool JsonTruthy(const Json* node);
std::string HttpErrorText(int32_t status, const std::string& body);

// Letters, digits and "._-:/@", not starting with "-", no "..".
bool IsAcceptedModelName(const std::string& model);
// https anywhere, plain http only to a loopback host.
bool IsAcceptedWorkerBase(const std::string& base);

// Tests only: the machine-id file to read instead of /etc/machine-id.
void SetMachineIdPathForTest(const std::string& path);
