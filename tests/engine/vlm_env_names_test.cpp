#include "core/vlm_env_names.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EnvNames, AllowedEnvNames) {
  for (const char* name : {"_1", "9LIVES", "my_var", "GIT_AUTHOR_NAME", "XDG_SESSION_TYPE", "NODE_ENV", "HOMEPAGE"}) {
    EXPECT_TRUE(IsAllowedEnvName(name)) << name;
  }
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
                           "RUBYLIB"}) {
    EXPECT_FALSE(IsAllowedEnvName(name)) << name;
  }
}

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
