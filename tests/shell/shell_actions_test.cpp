/*
 * Checks how installable file names are judged, how an install is planned and how the command
 * lines for opening files, folders and terminals are composed. Most tests walk a table and compare
 * returned text or flags, so nothing is launched. The last one hands the composed texts to a real
 * shell, with a script posing as each terminal, and reads back from a log what arrived. That log
 * is shared by its rounds, so it has to be removed before each launch.
 */
#include "shell_actions.hpp"

#include "shell_run.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A launcher name with this middle is accepted and one more letter is refused. The longer name is
// only 14 + 49 + 8 = 71 characters, so the pattern's own limit refuses it, not the 90-character
// cap tested further down.
const std::string kMiddle48(48, 'a');

TEST(ShellActions, PowerFileNames) {
  struct TCase {
    std::string name;
    std::string pattern;
    bool valid;
  };
  // Rows with ".*" let the pattern accept the whole name, so what refuses them is the function's
  // own rules: more than 90 characters, a leading dot, ".." or a slash. The last pattern, "(", is
  // not a valid regular expression and has to give false, not an exception. The row ending in a
  // line feed guards against an end anchor that would tolerate one.
  const std::vector<TCase> cases{
      {"velmora-power-a.desktop", kLauncherPattern, true},
      {"velmora-power-" + kMiddle48 + ".desktop", kLauncherPattern, true},
      {"velmora-power-my_tool-2.desktop", kLauncherPattern, true},
      {"velmora-power-" + kMiddle48 + "b.desktop", kLauncherPattern, false},
      {"velmora-power-Tool.desktop", kLauncherPattern, false},
      {"velmora-power-.desktop", kLauncherPattern, false},
      {"velmora-power-a/b.desktop", kLauncherPattern, false},
      {"velmora-power-a.desktop\n", kLauncherPattern, false},
      {"xvelmora-power-a.desktop", kLauncherPattern, false},
      {"velmora-power-a.desktop.sh", kLauncherPattern, false},
      {"Velmora - Backup (daily).sh", kScriptPattern, true},
      {"Velmora - a..b", kScriptPattern, false},
      {"Velmora - ", kScriptPattern, false},
      {"Velmora - a;b", kScriptPattern, false},
      {std::string(90, 'x'), ".*", true},
      {std::string(91, 'x'), ".*", false},
      {".hidden", ".*", false},
      {"a..b", ".*", false},
      {"a/b", ".*", false},
      {"anything", "(", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(ValidPowerFileName(c.name, c.pattern), c.valid) << c.name;
}

TEST(ShellActions, InstallPlansCheckTheContentFirst) {
  struct TCase {
    std::string kind, name, content;
    std::string error, dir;
  };
  // One byte over the accepted size; the string below sits exactly on the limit and must still
  // pass.
  const std::string big(20001, 'x');
  const std::string fits(20000, 'x');
  // Two rows pair bad content with a bad name or an unknown kind and expect the content error,
  // which pins the order of the checks. The explicit length 3 keeps the zero byte inside "a\0b";
  // that content is short and not empty, yet gets the same error because of this byte.
  const std::vector<TCase> cases{
      {"launcher", "velmora-power-a.desktop", "x", "", "/h/.local/share/applications"},
      {"launcher", "velmora-power-a.desktop", fits, "", "/h/.local/share/applications"},
      {"desktop_icon", "velmora-power-a.desktop", "x", "", "/desk"},
      {"nautilus", "Velmora - Backup (daily).sh", "x", "", "/h/.local/share/nautilus/scripts"},
      {"dolphin", "velmora-power.desktop", "x", "", "/h/.local/share/kio/servicemenus"},
      {"cli", "velmora-run", "x", "", "/h/.local/bin"},
      {"launcher", "velmora-power-a.desktop", big, "the file is empty or too big", ""},
      {"launcher", "Bad", big, "the file is empty or too big", ""},
      {"nope", "x", std::string("a\0b", 3), "the file is empty or too big", ""},
      {"cli", "velmora-run", "", "the file is empty or too big", ""},
      {"launcher", "velmora-power-A.desktop", "x", "bad launcher name", ""},
      {"desktop_icon", "velmora-power-.desktop", "x", "bad launcher name", ""},
      {"nautilus", "Velmora - ../x", "x", "bad script name", ""},
      {"nautilus", "Velmora - a..sh", "x", "bad script name", ""},
      {"dolphin", "velmora-power-a.desktop", "x", "bad menu name", ""},
      {"cli", "velmora-run2", "x", "bad tool name", ""},
      {"script", "velmora-run", "x", "unknown kind", ""},
  };
  for (const TCase& c : cases) {
    int asked = 0;
    // The desktop folder comes from a callback, so the count shows whether the plan asked for it
    // at all.
    const TInstallPlan plan = PlanInstall(c.kind, c.name, c.content, "/h", [&] {
      ++asked;
      return std::string("/desk");
    });
    EXPECT_EQ(plan.error, c.error) << c.kind << " " << c.name;
    EXPECT_EQ(plan.dir, c.dir) << c.kind << " " << c.name;
    // An accepted desktop icon asks exactly once; other kinds, and icons with a refused name, must
    // not ask.
    EXPECT_EQ(asked, c.kind == "desktop_icon" && c.error.empty() ? 1 : 0) << c.name;
  }
}

TEST(ShellActions, LineFeeds) {
  // A pair "\r\n" counts as one break and a lone "\r" as one too, so "a\r\r\n" gives two line
  // feeds. A final line feed is added only when the text lacks one: "x" grows, "x\n" stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\r\nb\rc\nd", "a\nb\nc\nd\n"},
      {"x", "x\n"},
      {"x\n", "x\n"},
      {"\r", "\n"},
      {"a\n\n", "a\n\n"},
      {"a\r\r\n", "a\n\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithLineFeeds(in), out) << in;
}

TEST(ShellActions, OpenAndRevealTexts) {
  // A single quote can't be escaped inside single quotes, so the text closes the quotes, adds an
  // escaped quote and opens them again.
  EXPECT_EQ(OpenCommand("/a b/it's"), "xdg-open '/a b/it'\\''s' >/dev/null 2>&1 &");
  EXPECT_EQ(RevealCommand("/usr/bin/nemo", "/d/f.txt"), "/usr/bin/nemo '/d/f.txt' >/dev/null 2>&1 &");
  // Without a file manager the folder is opened instead of the file being selected.
  EXPECT_EQ(RevealCommand("", "/d/e/f.txt"), "xdg-open '/d/e' >/dev/null 2>&1 &");
  EXPECT_EQ(ContainingFolder("/f.txt"), "/");
  EXPECT_EQ(ContainingFolder("/"), "/");
  // Only the part after the last slash is cut, so a trailing slash costs nothing but itself: the
  // result is "/a/b", not "/a".
  EXPECT_EQ(ContainingFolder("/a/b/"), "/a/b");
}

TEST(ShellActions, TerminalTextsByTerminal) {
  // The first three terminals get the folder through their own option. The other two inherit it
  // from a cd, and the && keeps the terminal from starting in the wrong folder when the cd fails.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/bin/gnome-terminal", "/usr/bin/gnome-terminal --working-directory='/w d' >/dev/null 2>&1 &"},
      {"/usr/bin/konsole", "/usr/bin/konsole --workdir '/w d' >/dev/null 2>&1 &"},
      {"/usr/bin/xfce4-terminal", "/usr/bin/xfce4-terminal --working-directory='/w d' >/dev/null 2>&1 &"},
      {"/usr/bin/xterm", "cd '/w d' && /usr/bin/xterm >/dev/null 2>&1 &"},
      {"/usr/bin/kitty", "cd '/w d' && /usr/bin/kitty >/dev/null 2>&1 &"},
  };
  for (const auto& [terminal, text] : cases) EXPECT_EQ(TerminalCommand(terminal, "/w d"), text);
  // The name is quoted twice: once for the inner bash, then again because the whole inner text is
  // a single-quoted argument, which turns each ' into '\''. An empty socket path leaves two spaces
  // after tmux. The closing exec bash keeps the terminal open once tmux has ended.
  EXPECT_EQ(TmuxCommand("/usr/bin/xterm", "velmora_tools", ""),
            "/usr/bin/xterm -e bash -c 'sleep 0.4; (command -v wmctrl >/dev/null 2>&1 && wmctrl -a "
            "'\\''velmora_tools'\\''; command -v xdotool >/dev/null 2>&1 && xdotool search --name "
            "'\\''velmora_tools'\\'' windowactivate) >/dev/null 2>&1; tmux  attach -t "
            "'\\''velmora_tools'\\''; exec bash' >/dev/null 2>&1 &");
}

// The texts run by a real /bin/sh: the stand-in terminal records the
// arguments it got and the folder it runs in, so hostile names must arrive
// as one argument each and run nothing.
TEST(ShellActions, TextsReachTheTerminalAsArguments) {
  vt::TempDir dir;
  const std::string log = dir.File("argv.log");
  // The quote would break out of careless quoting and the $( ) would run inside double quotes;
  // either way a file named pwned would appear.
  const std::string hostile = "x'; touch pwned; '$(touch pwned)";
  // Commands start in the temporary folder, so a stray pwned lands where the last checks look.
  const std::string in_dir = "cd " + ShellQuote(dir.path()) + " && ";
  // The log gets the working folder on its first line, then one bracketed line per argument, so a
  // split argument shows up as an extra line.
  const std::string script = "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > " + log + "\n";
  struct TCase {
    std::string name;
    std::vector<std::string> head;  // the arguments before the inner command text
  };
  const std::vector<TCase> cases{
      {"gnome-terminal", {"--title=" + hostile, "--", "bash", "-c"}},
      {"xfce4-terminal", {"-x", "bash", "-c"}},
      {"mate-terminal", {"-x", "bash", "-c"}},
      {"tilix", {"-x", "bash", "-c"}},
      {"kitty", {"bash", "-c"}},
      {"alacritty", {"-e", "bash", "-c"}},
      {"konsole", {"-e", "bash", "-c"}},
      {"xterm", {"-e", "bash", "-c"}},
  };
  for (const TCase& c : cases) {
    // The same script is saved under each terminal's name, since the name of the program decides
    // which options the command uses.
    const std::string terminal = dir.Write("bin/" + c.name, script, 0755);
    ::unlink(log.c_str());
    // The command ends in &, so status 0 says only that the shell took it; the log may not exist
    // yet.
    ASSERT_EQ(RunShellStatus(in_dir + TmuxCommand(terminal, hostile, dir.File("s ock"))), 0);
    // These words end the last argument, so once they are in the log the earlier arguments are
    // there as well.
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(log).find("exec bash") != std::string::npos; })) << c.name;
    std::vector<std::string> lines = vt::Lines(vt::ReadAll(log));
    // The two extra lines are the working folder and the inner command text. For kitty that makes
    // 2 + 2 = 4.
    ASSERT_EQ(lines.size(), c.head.size() + 2) << c.name;
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(lines[i + 1], "[" + c.head[i] + "]") << c.name;
    // The shell has removed the outer quoting by now, so the socket path with its space shows
    // plain quotes, ready for the inner bash.
    EXPECT_NE(lines.back().find("tmux -S '" + dir.File("s ock") + "' attach -t "), std::string::npos) << c.name;
  }
  const std::string xterm = dir.File("bin/xterm");
  ::unlink(log.c_str());
  // The hostile text holds no slash, so it works as the name of a single folder.
  const std::string folder = dir.File(hostile);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(RunShellStatus(in_dir + TerminalCommand(xterm, folder)), 0);
  ASSERT_TRUE(vt::WaitFor([&] { return !vt::ReadAll(log).empty(); }));
  // One line means that the terminal started in the hostile folder and got no arguments.
  EXPECT_EQ(vt::Lines(vt::ReadAll(log)), std::vector<std::string>{folder});
  // Injected code could have run before or after the cd into the hostile folder, so both places
  // are checked.
  EXPECT_NE(::access(dir.File("pwned").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.File(hostile + "/pwned").c_str(), F_OK), 0);
}

}  // namespace
