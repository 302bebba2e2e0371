#include "core/vlm_env_names.hpp"

#include "common/text_util.hpp"

#include <string_view>

namespace {

// Each of these makes a program, a shell, an interpreter or a tool load code
// or configuration from where the value points, or run the program it names.
const char* const kRefusedNames[] = {
    // The program search path and the folders configuration is read from.
    "PATH",
    "HOME",
    "ZDOTDIR",
    "INPUTRC",
    "XDG_CONFIG_DIRS",
    "XDG_DATA_DIRS",
    "XDG_RUNTIME_DIR",
    // Shells.
    "BASH_ENV",
    "ENV",
    "IFS",
    "SHELLOPTS",
    "BASHOPTS",
    "PS4",
    "PROMPT_COMMAND",
    "SHELL",
    "CDPATH",
    // The C library and the loader (LD_ below).
    "GCONV_PATH",
    "LOCPATH",
    "NLSPATH",
    "HOSTALIASES",
    "RESOLV_HOST_CONF",
    "GLIBC_TUNABLES",
    "MALLOC_CONF",
    // Python.
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONSTARTUP",
    "PYTHONUSERBASE",
    "PYTHONBREAKPOINT",
    "PYTHONWARNINGS",
    "PYTHONEXECUTABLE",
    "PYTHONPLATLIBDIR",
    "PYTHONPYCACHEPREFIX",
    "PYTHONINSPECT",
    // Perl (PERL5 below), Ruby, Node, Java, Lua, Tcl.
    "PERLLIB",
    "PERLIO",
    "PERLDB_OPTS",
    "PERL_MB_OPT",
    "PERL_MM_OPT",
    "RUBYLIB",
    "RUBYOPT",
    "RUBYSHELL",
    "GEM_HOME",
    "GEM_PATH",
    "BUNDLE_GEMFILE",
    "NODE_OPTIONS",
    "NODE_PATH",
    "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "NODE_REPL_EXTERNAL_MODULE",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "CLASSPATH",
    "JAVA_HOME",
    "TCLLIBPATH",
    // Go and Rust toolchains.
    "GOFLAGS",
    "GOENV",
    "GOTOOLCHAIN",
    "RUSTC_WRAPPER",
    "RUSTC",
    "RUSTUP_HOME",
    // Git (GIT_CONFIG below).
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_EXEC_PATH",
    "GIT_ASKPASS",
    "SSH_ASKPASS",
    "GIT_EDITOR",
    "GIT_SEQUENCE_EDITOR",
    "GIT_PAGER",
    "GIT_EXTERNAL_DIFF",
    "GIT_PROXY_COMMAND",
    "GIT_TEMPLATE_DIR",
    "GIT_DIR",
    "GIT_COMMON_DIR",
    "GIT_WORK_TREE",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    // Programs that tools start on the user's behalf.
    "EDITOR",
    "VISUAL",
    "PAGER",
    "MANPAGER",
    "LESSOPEN",
    "LESSCLOSE",
    "BROWSER",
    // Certificate stores and TLS configuration.
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "OPENSSL_CONF",
    "OPENSSL_MODULES",
    "OPENSSL_ENGINES",
    "PYTHONHTTPSVERIFY",
    // Where the agent's tools read their settings (proxies, mirrors) or
    // write secrets: TLS session keys, signing keys, temporary files.
    "CURL_HOME",
    "WGETRC",
    "SSLKEYLOGFILE",
    "GNUPGHOME",
    "TMPDIR",
    // Plug-in folders of the desktop libraries.
    "GIO_MODULE_DIR",
    "GTK_PATH",
    "GTK_MODULES",
    "QT_PLUGIN_PATH",
};
// OTEL_: where telemetry, with the agent's headers, is exported to.
const char* const kRefusedPrefixes[] = {"LD_",  "DYLD_",       "BASH_FUNC_", "PERL5",    "GIT_CONFIG", "LUA_",
                                        "PIP_", "NPM_CONFIG_", "CARGO_",     "GIT_SSL_", "OTEL_"};
// Families, not names, since every tool names its own: where the agent
// connects, and so where its key goes (hosts, endpoints, URLs, proxies), what
// it trusts, and the folders it reads settings from (every *_HOME, among them
// XDG_*_HOME and *_CONFIG_HOME, and every *_CONFIG_DIR).
const char* const kRefusedSuffixes[] = {"_HOST",  "_ENDPOINT",  "_URL",        "_URI", "_API_BASE",
                                        "_PROXY", "_CA_BUNDLE", "_CONFIG_DIR", "_HOME"};

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsAllowedEnvName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  const std::string upper = AsciiUpperCase(name);
  for (const char* refused : kRefusedNames) {
    if (upper == refused) return false;
  }
  for (const char* prefix : kRefusedPrefixes) {
    if (StartsWith(upper, prefix)) return false;
  }
  for (const char* suffix : kRefusedSuffixes) {
    if (EndsWith(upper, suffix)) return false;
  }
  return true;
}

std::string EnvRefusalText(const std::string& name) { return "environment variable not allowed: " + name; }

std::string CheckEnvEntries(const TEnvList& entries) {
  for (const std::string& entry : entries) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!IsAllowedEnvName(name)) return EnvRefusalText(name);
  }
  return "";
}
