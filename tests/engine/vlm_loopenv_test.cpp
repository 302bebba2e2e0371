/*
 * Checks the set-up work around a request: changing the environment, running programs, making the
 * internal key, reading supplier and model slots, and preparing temporary and configuration
 * folders. Most results land in a TRequestRun that one test passes through several calls, so the
 * checks also show that values from an earlier call are replaced or cleared. The code under test
 * changes the variables of the whole process, so the fixture saves them first and restores them
 * after the test. Files live in a temporary folder, apart from those that the temporary-name
 * functions create themselves.
 */
#include "loop/vlm_loopenv.hpp"

#include "common/fs.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every variable the loop may change, restored after each test.
class LoopEnvTest : public ::testing::Test {
 protected:
  // Each variable is wrapped with the value it already has, which changes nothing now but lets the
  // wrapper put that value back later. A variable that the loop starts to change must be added to
  // this list, or its value leaks into later tests.
  void SetUp() override {
    for (const char* name : {"PATH",
                             "HOME",
                             "VELMORA_QUEUE_DIR",
                             "VELMORA_RESPONSE_DIR",
                             "VELMORA_DATA_DIR",
                             "VELMORA_ROOT",
                             "OLLAMA_MODELS",
                             "OLLAMA_KEEP_ALIVE",
                             "OLLAMA_NUM_PARALLEL",
                             "OLLAMA_MAX_LOADED_MODELS",
                             "GEMINI_CLI_TRUST_WORKSPACE",
                             "NO_COLOR",
                             "TERM",
                             "GEMINI_API_KEY",
                             "GROQ_API_KEY",
                             "VELMORA_BASE_URL",
                             "VELMORA_INTERNAL_KEY",
                             "VELMORA_INTERNAL_USER",
                             "CLAUDE_CONFIG_DIR",
                             "VLM_LOOPENV_PROBE"}) {
      saved_.push_back(std::make_unique<vt::ScopedEnv>(name, GetEnv(name)));
    }
    run_ = TRequestRun{};
  }
  void TearDown() override { run_ = TRequestRun{}; }

  // An unset variable and an empty one are kept apart, so that restoring does not turn the first
  // into the second.
  static std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  vt::TempDir dir_;
  TRequestRun run_;

 private:
  // Declared last and so destroyed first: the environment is restored before the temporary folder
  // goes away.
  std::vector<std::unique_ptr<vt::ScopedEnv>> saved_;
};

// Follows links and keeps the permission bits with the set-id and sticky bits. A failed stat gives
// -1, which equals no mode, so a missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(LoopEnvTest, SetValueReachesLookupsAndChildren) {
  SetEnvValue("VLM_LOOPENV_PROBE", "one two");
  EXPECT_EQ(EnvText("VLM_LOOPENV_PROBE", "none"), "one two");
  std::string out;
  ASSERT_EQ(RunCaptured("/usr/bin/env", {}, false, out), 0);
  // The line feeds on both sides make this match a whole line, not the tail of a longer name or
  // the start of a longer value.
  EXPECT_NE(out.find("\nVLM_LOOPENV_PROBE=one two\n"), std::string::npos);

  // Extra entries replace the inherited one for that child only.
  ASSERT_EQ(RunCaptured("/usr/bin/env", {}, false, out, {"VLM_LOOPENV_PROBE=child"}), 0);
  EXPECT_NE(out.find("\nVLM_LOOPENV_PROBE=child\n"), std::string::npos);
  EXPECT_EQ(EnvText("VLM_LOOPENV_PROBE", ""), "one two");

  UnsetEnvValue("VLM_LOOPENV_PROBE");
  EXPECT_EQ(EnvText("VLM_LOOPENV_PROBE", "none"), "none");
  ASSERT_EQ(RunCaptured("/usr/bin/env", {}, false, out), 0);
  // The search is for the name alone, so a leftover with any value would be found.
  EXPECT_EQ(out.find("VLM_LOOPENV_PROBE="), std::string::npos);

  // An empty value counts as not set: the lookup gives the default.
  SetEnvValue("VLM_LOOPENV_PROBE", "");
  EXPECT_EQ(EnvText("VLM_LOOPENV_PROBE", "empty"), "empty");
}

// The exit code of the program is returned, and -1 stands for a program that could not be started.
// The output replaces what the string held, also on failure, so old text cannot pass for a result.
// The flag adds standard error to the captured text.
TEST_F(LoopEnvTest, RunCapturedOutputsAndStartFailure) {
  std::string out = "stale";
  EXPECT_EQ(RunCaptured("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, false, out), 3);
  EXPECT_EQ(out, "out\n");  // standard error is passed through, not kept
  EXPECT_EQ(RunCaptured("/bin/sh", {"-c", "echo out; echo err >&2"}, true, out), 0);
  EXPECT_NE(out.find("err\n"), std::string::npos);
  out = "stale";
  EXPECT_EQ(RunCaptured(dir_.File("missing"), {}, false, out), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(RunCaptured("", {}, false, out), -1);
}

TEST_F(LoopEnvTest, InternalKeyAndIdentity) {
  const std::string data = dir_.path() + "/velmora_data";
  fs::create_directories(data);
  run_.data_dir = data;
  run_.queue_dir = "/var/www/html/velmora/queue";

  // The user is the path part right after users/, so the deeper folder x does not matter and ann-2
  // comes out.
  run_.request.req_data = data + "/users/ann-2/x";
  PrepareInternalKey(run_);
  const std::string key = vt::ReadAll(data + "/internal_key");
  // 64 lower-case hexadecimal digits without a line feed. The file mode lets the owner write, the
  // group read and others do nothing.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ModeOf(data + "/internal_key"), 0640);
  EXPECT_EQ(run_.internal_key, key);
  EXPECT_EQ(run_.internal_user, "ann-2");
  EXPECT_EQ(run_.base_url, "http://localhost/velmora");

  // The key is made once; a user with a dot exports nothing.
  run_.request.req_data = data + "/users/ann.b";
  // The run still holds the key and user of the first call. Both must be emptied, or this request
  // would act as the user before it. The key file itself stays as it was.
  PrepareInternalKey(run_);
  EXPECT_EQ(vt::ReadAll(data + "/internal_key"), key);
  EXPECT_EQ(run_.internal_key, "");
  EXPECT_EQ(run_.internal_user, "");

  // A key file written by hand with a line feed is exported without it.
  vt::WriteAll(data + "/internal_key", std::string(64, 'a') + "\n");
  run_.request.req_data = data + "/users/bob";
  PrepareInternalKey(run_);
  EXPECT_EQ(run_.internal_key, std::string(64, 'a'));
  EXPECT_EQ(run_.internal_user, "bob");

  // No data folder: no key, no identity.
  run_.data_dir = "";
  // The run held the key of 64 letters a, which has to be cleared here as well.
  PrepareInternalKey(run_);
  EXPECT_EQ(run_.internal_key, "");
}

// Decoding stops at the first character outside the alphabet, padding included, and keeps the
// whole bytes read so far. "aG k" stops at the space: two characters give 12 bits, so one byte,
// "h", comes out and 4 bits are dropped. Missing padding does no harm: "aGk" has 18 bits and gives
// two bytes.
TEST_F(LoopEnvTest, DecodeBase64Lenient) {
  const std::pair<std::string, std::string> cases[] = {
      {"aGk=", "hi"}, {"aGk", "hi"}, {"aG k", "h"}, {"", ""}, {"aGk=aGk=", "hi"}, {"aGVsbG8gd29ybGQ=", "hello world"},
      {"*aGk", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(DecodeBase64Lenient(text), bytes) << text;
}

// False and null count as missing and give the default, while true becomes the word "true".
// Numbers and lists come out as their JSON text.
TEST_F(LoopEnvTest, JsonTextDefault) {
  const Json doc = ParseJson(R"({"s":"x","n":2,"f":1.5,"t":true,"b":false,"z":null,"a":[1]})");
  const std::pair<const char*, std::string> cases[] = {
      {"s", "x"}, {"n", "2"}, {"f", "1.5"}, {"t", "true"}, {"b", "d"}, {"z", "d"}, {"a", "[1]"}, {"missing", "d"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(JsonTextDefault(JsonMember(&doc, name), "d"), text) << name;
  }
  // A null document gives a null member, so lookups can be chained without a check at each step.
  EXPECT_EQ(JsonMember(static_cast<const Json*>(nullptr), "s"), nullptr);
  const Json list = ParseJson("[1]");
  // A list has no named members, and "0" is not taken as an index.
  EXPECT_EQ(JsonMember(&list, "0"), nullptr);
}

TEST_F(LoopEnvTest, SupplierSlot) {
  const std::string data = dir_.path();
  run_.data_dir = data;
  struct Case {
    const char* agent;
    const char* slots;
    const char* supplier;
  };
  // claude reads the primary slot and gemini the fallback slot, so x in the third row is passed
  // over. An empty slot or unreadable JSON falls back to the agent's own name, but for ollama the
  // supplier stays empty.
  const Case cases[] = {
      {"claude", R"({"primary":""})", "claude"},
      {"claude", R"({"primary":true})", "true"},
      {"gemini", R"({"primary":"x","fallback":"groq"})", "groq"},
      {"gemini", "not json", "gemini"},
      {"ollama", R"({"primary":"x"})", ""},
  };
  for (const Case& c : cases) {
    run_.agent = c.agent;
    vt::WriteAll(data + "/supplier_slots.json", c.slots);
    LoadSupplierSlot(run_, data);
    EXPECT_EQ(run_.slot_supplier, c.supplier) << c.agent << " " << c.slots;
    // No catalog file exists yet, so the path is empty and the prompt style has its default.
    EXPECT_EQ(run_.catalog_path, "");
    EXPECT_EQ(run_.slot_prompt_style, "plain");
  }

  // The catalog of the request's data folder wins over the loop's; the older
  // name is found too.
  const std::string request = dir_.path() + "/req";
  fs::create_directories(request);
  run_.agent = "claude";
  vt::WriteAll(request + "/supplier_slots.json", R"({"primary":"opencode"})");
  vt::WriteAll(data + "/cli_suppliers.json", R"({"opencode":{"binary":"oc"}})");
  // The request's folder has a slots file but no catalog, so the supplier comes from there and the
  // program from the loop's catalog under its older name.
  LoadSupplierSlot(run_, request);
  EXPECT_EQ(run_.catalog_path, data + "/cli_suppliers.json");
  EXPECT_EQ(run_.slot_executable, "oc");
  vt::WriteAll(request + "/cli_catalog.json",
               R"({"opencode":{"binary":"opencode","prompt_style":"arg","relay":"groq"}})");
  // Now both folders have a catalog, and the request's one replaces the path and the program found
  // a moment ago.
  LoadSupplierSlot(run_, request);
  EXPECT_EQ(run_.catalog_path, request + "/cli_catalog.json");
  EXPECT_EQ(run_.slot_executable, "opencode");
  EXPECT_EQ(run_.slot_prompt_style, "arg");
  EXPECT_EQ(run_.slot_relay, "groq");

  // A folder outside the loop's data folder cannot name the program.
  vt::TempDir outside;
  outside.Write("supplier_slots.json", R"({"primary":"opencode"})");
  outside.Write("cli_catalog.json", R"({"opencode":{"binary":"/tmp/evil"}})");
  LoadSupplierSlot(run_, outside.path());
  // The last table row left "x" as the primary supplier in the loop's slots file. The loop's
  // catalog has no entry for "x", so the program name of the call before is cleared.
  EXPECT_EQ(run_.slot_supplier, "x");  // from the loop's own slots file
  EXPECT_EQ(run_.catalog_path, data + "/cli_suppliers.json");
  EXPECT_EQ(run_.slot_executable, "");
}

TEST_F(LoopEnvTest, LocalSlot) {
  struct Case {
    const char* slots;
    const char* provider;
    const char* base;
    const char* flavour;
  };
  const Case cases[] = {
      {"", "ollama", "http://127.0.0.1:11434", "ollama"},
      {R"({"local":{"provider":false},"slots":{"local":{"provider":"dual"}}})", "dual", "http://127.0.0.1:11434",
       "ollama"},
      {R"({"local":{"provider":"lmstudio","base_url":"http://h:1//"}})", "lmstudio", "http://h:1/", "openai"},
      {R"({"slots":{"local":{"provider":"","base_url":"http://h:2/"}}})", "ollama", "http://h:2", "ollama"},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.File("supplier_slots.json");
    // An empty text stands for no file at all, so the file of an earlier row has to be removed.
    if (*c.slots) vt::WriteAll(file, c.slots);
    else fs::remove(file);
    LoadLocalSlot(run_, dir_.path());
    EXPECT_EQ(run_.local_provider, c.provider) << c.slots;
    EXPECT_EQ(run_.local_base_url, c.base) << c.slots;
    EXPECT_EQ(run_.local_flavour, c.flavour) << c.slots;
  }
}

TEST_F(LoopEnvTest, TempFilesArePrivate) {
  const std::string a = LoopTempName("velmora_user_");
  const std::string b = LoopTempName("velmora_user_");
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).filename().string().rfind("velmora_user_", 0), 0u);
  // The call has already created the file, which reserves the name; a mode of -1 would mean that
  // it does not exist.
  EXPECT_EQ(ModeOf(a), 0600);
  const std::string folder = fs::path(a).parent_path().string();
  EXPECT_EQ(ModeOf(folder), 0700);
  const std::string pa = LoopTempFolder("velmora_pa_");
  EXPECT_TRUE(fs::is_directory(pa));
  // Files and folders share one private parent with mode 0700.
  EXPECT_EQ(fs::path(pa).parent_path().string(), folder);
  // These paths lie outside dir_, so the test has to remove them itself.
  fs::remove(a);
  fs::remove(b);
  fs::remove(pa);
}

TEST_F(LoopEnvTest, StartUpSettings) {
  const std::string web = dir_.path() + "/web";
  const std::string data = dir_.path() + "/data";
  fs::create_directories(web + "/queue");
  fs::create_directories(data);
  vt::WriteAll(web + "/paths.json", R"({"projects_root":"/srv/projects"})");
  // White space is removed inside the key too, not just at its ends, which gives "AIzakeypart"
  // below. The other key file is blank and must not overwrite the inherited value.
  vt::WriteAll(data + "/gemini_api_key.txt", " AIza\tkey\r\n part\n");
  vt::WriteAll(data + "/groq_api_key.txt", " \n");
  vt::WriteAll(data + "/ollama_config.json", R"({"keep_alive":"10m","num_parallel":2})");
  setenv("HOME", "/home/u", 1);
  // setenv copies the text, so the temporary string may end with this statement. These variables
  // have to be set before the call, which reads them.
  setenv("VELMORA_QUEUE_DIR", (web + "/queue").c_str(), 1);
  setenv("VELMORA_DATA_DIR", data.c_str(), 1);
  setenv("GROQ_API_KEY", "inherited", 1);
  const TLoopConfig s = ConfigureLoopStart("gemini");
  EXPECT_EQ(s.agent_uc, "GEMINI");
  EXPECT_EQ(s.scripts_dir, "/home/u/scripts");
  EXPECT_EQ(s.reply_dir, "/var/www/html/velmora/responses");
  // Read from paths.json in the folder above the queue folder, and exported as VELMORA_ROOT as
  // well.
  EXPECT_EQ(s.projects_root, "/srv/projects");
  EXPECT_EQ(EnvText("VELMORA_ROOT", ""), "/srv/projects");
  // The whole search path is set anew from HOME and fixed folders; nothing of the inherited PATH
  // remains.
  EXPECT_EQ(EnvText("PATH", ""),
            "/home/u/.npm-global/bin:/home/u/.local/bin:/home/u/.opencode/bin:/usr/local/bin:"
            "/usr/bin:/bin");
  EXPECT_EQ(EnvText("GEMINI_API_KEY", ""), "AIzakeypart");
  EXPECT_EQ(EnvText("GROQ_API_KEY", ""), "inherited");
  EXPECT_EQ(EnvText("OLLAMA_KEEP_ALIVE", ""), "10m");
  EXPECT_EQ(EnvText("OLLAMA_NUM_PARALLEL", ""), "2");
  // The configuration file does not name this setting, so the default of 1 applies.
  EXPECT_EQ(EnvText("OLLAMA_MAX_LOADED_MODELS", ""), "1");
  EXPECT_EQ(EnvText("TERM", ""), "dumb");
}

TEST_F(LoopEnvTest, RequestDataFolderMustLieInside) {
  const std::string data = dir_.path() + "/velmora_data";
  fs::create_directories(data + "/users/ann");
  fs::create_directories(dir_.path() + "/other");
  fs::create_symlink(dir_.path() + "/other", data + "/users/link");
  run_.data_dir = data;
  // A folder that does not exist yet is allowed, since a new user has none. The paths are judged
  // by where they lead, so ".." and a link out of the data folder are refused. The velmora_data_2
  // row shows that sharing the same leading text is not enough.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {data, true},
      {data + "/users/ann", true},
      {data + "/users/new", true},
      {data + "/users/../../other", false},
      {data + "/users/link", false},
      {dir_.path() + "/velmora_data_2", false},
      {"/etc", false},
  };
  std::string error;
  for (const auto& [folder, ok] : cases) {
    EXPECT_EQ(RequestDataFolderAllowed(run_, folder, error), ok) << folder;
    // A message is given exactly when the folder is refused.
    EXPECT_EQ(error.empty(), ok) << folder;
  }
  run_.data_dir = "";
  // Without a data folder of the loop there is nothing to lie inside, so a folder that was allowed
  // above is refused.
  EXPECT_FALSE(RequestDataFolderAllowed(run_, data, error));
}

TEST_F(LoopEnvTest, ClaudeConfigFolder) {
  const std::string home = dir_.path() + "/home";
  const std::string data = dir_.path() + "/data";
  fs::create_directories(home + "/.claude");
  fs::create_directories(data);
  vt::WriteAll(home + "/.claude/.credentials.json", "{}");
  TRequestRun& s = run_;
  s.home = home;
  s.agent_uc = "CLAUDE";
  s.projects_root = "/srv/projects";
  s.request.req_data = data;
  s.request.project_dir = "/srv/projects/p1";

  PrepareClaudeConfig(run_);
  const std::string folder = data + "/cli_config/claude";
  EXPECT_EQ(run_.claude_config_dir, folder);
  // The credentials are linked and not copied, so the folder sees later changes to the user's
  // file.
  EXPECT_TRUE(fs::is_symlink(folder + "/.credentials.json"));
  EXPECT_EQ(vt::ReadAll(folder + "/settings.json"), "{}\n");
  const Json config = ParseJson(vt::ReadAll(folder + "/.claude.json"));
  // Both the project and the root above it are marked as trusted.
  EXPECT_EQ(config["projects"]["/srv/projects/p1"]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(config["projects"]["/srv/projects"]["hasTrustDialogAccepted"], true);

  // A member that is not an object (its name written with escaped slashes,
  // so the text search misses it) is skipped; the other folder is still
  // trusted and nothing throws.
  vt::WriteAll(folder + "/.claude.json", R"({"projects":{"\/srv\/projects\/p2":5}})");
  s.request.project_dir = "/srv/projects/p2";
  EXPECT_NO_THROW(PrepareClaudeConfig(run_));
  const Json again = ParseJson(vt::ReadAll(folder + "/.claude.json"));
  // The 5 stays as it was, because existing data of an unexpected type is not overwritten.
  EXPECT_EQ(again["projects"]["/srv/projects/p2"], 5);
  EXPECT_EQ(again["projects"]["/srv/projects"]["hasTrustDialogAccepted"], true);

  // The user's own configuration when the caps ask for it.
  fs::create_directories(data + "/capabilities");
  vt::WriteAll(data + "/capabilities/global_caps.json", R"({"inherit_cli_config":true})");
  PrepareClaudeConfig(run_);
  // The empty value replaces the folder that the calls before had set.
  EXPECT_EQ(run_.claude_config_dir, "");
}

}  // namespace
