// The engine's command line as a user meets it: usage, version, unknown
// words, and what loading the adapter folder prints or ends with.
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Held without its newline: the --help test cuts the output at the first '\n' before comparing,
// and the bare call adds "\n" itself.
const char kUsageFirstLine[] =
    "usage: vlmengine detect | run ADAPTER --prompt TEXT | test ADAPTER|all [--replay|--live] "
    "| record ADAPTER ...";
// Ends in a newline because it is compared with the whole standard output, so any extra text in
// the answer fails the test.
const char kVersion[] =
    "vlmengine 1.4.0 (legacy mode for agent_loop.sh, localchat, gemini, prompt, clean, "
    "signin-hint, intake, route, loop, fs, exec, history, crud, relay, run, serve, detect, "
    "test)\n";

// Runs the built engine with args after the program name. With an empty adapters string the
// variable is unset, not set to "", so a value from the tester's own shell cannot leak into the
// run.
vt::RunResult CliEngine(const std::vector<std::string>& args, const std::string& adapters = "") {
  std::vector<std::string> argv;
  argv.push_back(vt::BinPath("vlmengine"));
  argv.insert(argv.end(), args.begin(), args.end());
  vt::RunOptions opts;
  if (adapters.empty()) {
    opts.unset.push_back("VLMENGINE_ADAPTERS");
  } else {
    opts.env["VLMENGINE_ADAPTERS"] = adapters;
  }
  return vt::Run(argv, opts);
}

// A folder whose x.json cannot be opened.
struct UnopenableFolder {
  vt::TempDir dir;
  UnopenableFolder() {
    dir.Write("ok.json", R"({"id": "ok"})");
    // "gone" is never created, so x.json is a dangling link: opening it fails even for root, which
    // a file without read permission would not guarantee. The valid ok.json beside it gives "run
    // ok" a real id to name.
    EXPECT_EQ(symlink(dir.File("gone").c_str(), dir.File("x.json").c_str()), 0);
  }
};

TEST(EngineCli, StandardAnswers) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"version"}, 0, kVersion, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"bogus"}, 2, "", "unknown command: bogus\n"},
      {{"Version"}, 2, "", "unknown command: Version\n"},
      {{""}, 2, "", "unknown command: \n"},
  };
  // An unknown word is judged after the adapters load, so an empty folder keeps skip lines out of
  // the exact stderr comparison.
  vt::TempDir empty;
  for (const Case& tc : cases) {
    const vt::RunResult r = CliEngine(tc.args, empty.path());
    EXPECT_EQ(r.exit_code, tc.exit_code) << (tc.args.empty() ? "(none)" : tc.args[0]);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
}

// --help names every mode; without any parameter the answer is the usage's
// first line alone, with exit code 2.
TEST(EngineCli, UsageNamesEveryMode) {
  vt::TempDir empty;
  const vt::RunResult help = CliEngine({"--help"}, empty.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  // Without parameters the same line must come alone; here further lines may follow, so the
  // comparison stops at the first newline.
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), kUsageFirstLine);
  for (const char* mode : {"detect", "test",        "legacy", "localchat", "gemini", "prompt",  "clean",
                           "intake", "route",       "loop",   "fs",        "exec",   "history", "relay",
                           "crud",   "signin-hint", "serve",  "run",       "record", "version", "--help"}) {
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
  }
  // The first newline must not be the last character, which means more text follows. For "usage\n"
  // the position is 5 and size() - 1 is also 5, so a one-line help would fail here.
  EXPECT_NE(help.out.find('\n'), help.out.size() - 1) << help.out;
  const vt::RunResult bare = CliEngine({}, empty.path());
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, std::string(kUsageFirstLine) + "\n");
  EXPECT_EQ(bare.err, "");
}

// Command lines that cannot mean what they say end before anything runs.
TEST(EngineCli, RunAndTestRefuseWhatTheyDoNotKnow) {
  // No exit code column: every row must end with 2 and leave stdout empty, so the rows differ just
  // in their message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"test", "nosuch"}, "no such adapter: nosuch\n"},
      {{"test", "nosuch", "--live"}, "no such adapter: nosuch\n"},
      {{"run", "echo", "--prompt", "out:x", "--bogus", "1"}, "vlmengine run: unknown option --bogus\n"},
      {{"record", "echo", "--prompt", "out:x", "stray"}, "vlmengine record: unexpected parameter \"stray\"\n"},
      {{"run", "echo", "--prompt", "out:x", "--timeout", "abc"},
       "vlmengine run: --timeout needs a whole number of 0 or more, not \"abc\"\n"},
      {{"run", "echo", "--max-output-kb", "-4", "--prompt", "out:x"},
       "vlmengine run: --max-output-kb needs a whole number of 0 or more, not \"-4\"\n"},
      {{"run", "echo", "--prompt"}, "vlmengine run: --prompt needs a value\n"},
  };
  vt::TempDir work;
  for (const Case& tc : cases) {
    vt::RunOptions opts;
    opts.env["VLMENGINE_ADAPTERS"] = vt::FixturePath("serve/adapters");
    // The fixture folder comes first in PATH, so a program there wins over a system one of the
    // same name.
    opts.env["PATH"] = vt::FixturePath("run") + ":/usr/bin:/bin";
    opts.cwd = work.path();
    std::vector<std::string> argv{vt::BinPath("vlmengine")};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    const vt::RunResult r = vt::Run(argv, opts);
    EXPECT_EQ(r.exit_code, 2) << tc.err;
    EXPECT_EQ(r.out, "") << tc.err;
    EXPECT_EQ(r.err, tc.err);
  }
}

TEST(EngineCli, VersionNeverReadsTheAdapterFolder) {
  UnopenableFolder folder;
  // The same folder ends other commands with 217, so exit code 0 and an empty stderr show that
  // x.json was not opened.
  for (const char* word : {"version", "--version"}) {
    const vt::RunResult r = CliEngine({word}, folder.dir.path());
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
  }
  // The bare call must also give its usual 2 rather than 217.
  const vt::RunResult usage = CliEngine({}, folder.dir.path());
  EXPECT_EQ(usage.exit_code, 2);
}

TEST(EngineCli, UnopenableDefinitionEndsWith217) {
  UnopenableFolder folder;
  // The first element names its type because the loop deduces the list's element type from it; the
  // second is a plain braced list that converts to that type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bogus"}, {"run", "ok", "--prompt", "x"}}) {
    const vt::RunResult r = CliEngine(args, folder.dir.path());
    EXPECT_EQ(r.exit_code, 217) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("x.json"), std::string::npos) << r.err;
    // Loading comes before the command word is judged, so "bogus" must end on the folder error
    // without its own message.
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
  }
}

// The modes that run or list adapters read the folder first; the others
// (started by the web app for each request) never open it.
TEST(EngineCli, OnlyAdapterModesReadTheFolder) {
  UnopenableFolder folder;
  struct Case {
    std::vector<std::string> args;
    bool reads;
    // The 0 in the reading rows is a filler, since the check below expects 217 for them. The other
    // modes get no further parameters here and end with 2.
    int exit_code;  // when it does not read the folder
  };
  const Case cases[] = {
      {{"detect"}, true, 0},  {{"test", "ok"}, true, 0}, {{"serve"}, true, 0},        {{"record", "ok"}, true, 0},
      {{"fs"}, false, 2},     {{"exec"}, false, 2},      {{"legacy"}, false, 2},      {{"localchat"}, false, 2},
      {{"gemini"}, false, 2}, {{"prompt"}, false, 2},    {{"signin-hint"}, false, 2},
  };
  for (const Case& tc : cases) {
    const vt::RunResult r = CliEngine(tc.args, folder.dir.path());
    // The file's name in stderr is the sign that the folder was read; the exit code is checked
    // separately.
    const bool named = r.err.find("x.json") != std::string::npos;
    EXPECT_EQ(named, tc.reads) << tc.args[0] << ": " << r.err;
    EXPECT_EQ(r.exit_code, tc.reads ? 217 : tc.exit_code) << tc.args[0] << ": " << r.err;
  }
}

TEST(EngineCli, BrokenDefinitionGivesOneSkipLineBeforeTheMode) {
  const vt::RunResult r = CliEngine({"bogus"}, vt::FixturePath("adapters/skip"));
  EXPECT_EQ(r.exit_code, 2);
  const std::vector<std::string> lines = vt::Lines(r.err);
  // An assertion that stops the test, because the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // rfind with position 0 tests for a prefix, so the reason after "skipped: " may change without
  // breaking the test.
  EXPECT_EQ(lines[0].rfind("adapter file b.json skipped: ", 0), 0u) << r.err;
  EXPECT_EQ(lines[1], "unknown command: bogus");
}

TEST(EngineCli, AdaptersOptionWinsOverTheEnvironment) {
  UnopenableFolder folder;
  vt::TempDir clean;
  // The environment names a folder that would end the run with 217. Exit code 2 and the single
  // message show that the option's empty folder was loaded instead.
  const vt::RunResult r = CliEngine({"bogus", "--adapters", clean.path()}, folder.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown command: bogus\n");
}

TEST(EngineCli, ShippedAdaptersLoadCleanly) {
  // An unknown word still loads the adapters but runs none of them. A skipped file would add a
  // line to stderr and break the exact comparison below.
  const vt::RunResult r = CliEngine({"bogus"}, vt::SourcePath("adapters"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown command: bogus\n");
}

}  // namespace
