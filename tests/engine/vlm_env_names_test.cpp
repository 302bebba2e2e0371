/*
 * Pins down which environment variable names are accepted and how a list of NAME=value entries is
 * refused. One test runs two tables of names through IsAllowedEnvName, the other gives whole entry
 * lists to CheckEnvEntries and compares the refusal text, which is empty when the list passes.
 */
#include "core/vlm_env_names.hpp"

#include <gtest/gtest.h>

namespace {

// The two tables are best read together, since many accepted names are near misses of refused
// ones.
TEST(EnvNames, AllowedEnvNames) {
  // PROXY, PIPELINE, CARGOS and OTELX pass although HTTPS_PROXY, PIP_INDEX_URL, CARGO_HOME and
  // OTEL_EXPORTER_OTLP_ENDPOINT do not, so a rule must not match on a bare run of letters.
  // GIT_AUTHOR_NAME, XDG_SESSION_TYPE and NODE_ENV keep whole families from being refused. A
  // leading digit is fine.
  for (const char* name :
       {"_1", "9LIVES", "my_var", "GIT_AUTHOR_NAME", "XDG_SESSION_TYPE", "NODE_ENV", "HOMEPAGE", "ANTHROPIC_API_KEY",
        "PROXY", "PIPELINE", "CARGOS", "HOSTNAME", "OTELX", "URL", "MY_HOSTS"}) {
    EXPECT_TRUE(IsAllowedEnvName(name)) << name;
  }
  // Case does not matter: ld_library_path and PythonPath are refused like their usual spellings.
  // The empty name and names with a dash or a space fail on form. Others can make a program load
  // foreign code, as LD_PRELOAD does, or send its traffic elsewhere, as HTTPS_PROXY does.
  for (const char* name : {"",
                           "A-B",
                           "LD_PRELOAD",
                           "ld_library_path",
                           "DYLD_X",
                           "bash_env",
                           "ENV",
                           "ifs",
                           "NODE_OPTIONS",
                           "PythonPath",
                           "PERL5OPT",
                           "BASH_FUNC_x",
                           "GCONV_PATH",
                           "PS4",
                           "A B",
                           "PATH",
                           "HOME",
                           "XDG_CONFIG_HOME",
                           "xdg_cache_home",
                           "PYTHONUSERBASE",
                           "PERLLIB",
                           "PERL5DB",
                           "NODE_PATH",
                           "JAVA_TOOL_OPTIONS",
                           "GIT_CONFIG_COUNT",
                           "GIT_CONFIG_VALUE_3",
                           "GIT_CONFIG_GLOBAL",
                           "GIT_SSH_COMMAND",
                           "EDITOR",
                           "VISUAL",
                           "PAGER",
                           "LESSOPEN",
                           "SSL_CERT_FILE",
                           "SSL_CERT_DIR",
                           "NODE_EXTRA_CA_CERTS",
                           "GLIBC_TUNABLES",
                           "npm_config_userconfig",
                           "LUA_PATH",
                           "GIT_EXEC_PATH",
                           "RUBYLIB",
                           "ANTHROPIC_BASE_URL",
                           "openai_base_url",
                           "OPENAI_API_BASE",
                           "AZURE_OPENAI_API_URL",
                           "HTTPS_PROXY",
                           "all_proxy",
                           "NO_PROXY",
                           "SSLKEYLOGFILE",
                           "CURL_HOME",
                           "WGETRC",
                           "GNUPGHOME",
                           "TMPDIR",
                           "PIP_INDEX_URL",
                           "pip_config_file",
                           "NPM_CONFIG_REGISTRY",
                           "CARGO_REGISTRIES_X_INDEX",
                           "GIT_SSL_NO_VERIFY",
                           "AWS_CA_BUNDLE",
                           "REQUESTS_CA_BUNDLE",
                           "CARGO_HOME",
                           "PYTHONHTTPSVERIFY",
                           "OLLAMA_HOST",
                           "ollama_host",
                           "AWS_ENDPOINT_URL",
                           "AZURE_OPENAI_ENDPOINT",
                           "OTEL_EXPORTER_OTLP_ENDPOINT",
                           "otel_sdk_disabled",
                           "HF_ENDPOINT",
                           "DATABASE_URI",
                           "CLAUDE_CONFIG_DIR",
                           "GH_CONFIG_HOME",
                           "CODEX_HOME"}) {
    EXPECT_FALSE(IsAllowedEnvName(name)) << name;
  }
}

// The name ends at the first "=", so "B=x=y" is B with the value "x=y". PATH and HOME are both
// refused, but the message names PATH, which comes first. An entry without "=" is taken as a name
// as a whole, and "=x" has an empty name, so its message ends after the colon and space.
TEST(EnvNames, TheFirstRefusedEntryIsNamed) {
  const struct {
    TEnvList entries;
    std::string refusal;
  } cases[] = {
      {{}, ""},
      {{"A=1", "B=x=y"}, ""},
      {{"A=1", "PATH=/tmp/bin", "HOME=/tmp"}, "environment variable not allowed: PATH"},
      {{"=x"}, "environment variable not allowed: "},
      {{"LD_PRELOAD"}, "environment variable not allowed: LD_PRELOAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckEnvEntries(c.entries), c.refusal) << c.refusal;
}

}  // namespace
