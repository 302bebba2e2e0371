/*
 * Takes the program from its arguments to the chosen window and back to an exit code. The checks
 * come in a fixed order, arguments, display variables, libraries, then the GTK connection, and
 * each can end the run early. Options and answers are stored in the shared state behind Dlg(), so
 * both are complete before RunMode hands over to a window.
 */
#include "dlg_main.hpp"

#include "dlg_gtk.hpp"
#include "dlg_message.hpp"
#include "dlg_progress.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_theme.hpp"
#include "dlg_wizard.hpp"

#include "common/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const size_t kAnswersBytes = 1024 * 1024;

bool HasDisplayVariable() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

int NoDisplay(bool quiet) {
  if (!quiet) std::fputs("vldialog: no display\n", stderr);
  return 4;
}

void LoadAnswers() {
  const std::string& path = Dlg().Opt.AnswersPath;
  if (path.empty()) return;
  // Set as soon as a path is given, so a file that does not exist still differs from having no
  // --answers at all.
  Dlg().Answers.emplace();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const auto text = ReadOptionalFile(path, kAnswersBytes);
  if (!text) throw std::runtime_error("cannot read the answers file " + path);
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Dlg().Answers->push_back(line);
    // Steps past the line feed: "a\nb\n" gives two lines, because start then equals the size and
    // no empty third line is added.
    start = end + 1;
  }
}

// The wizard returns its own code; the other windows leave theirs in the state, read here once
// they have returned.
int RunMode() {
  TDialogOptions& o = Dlg().Opt;
  if (o.Mode == "askpass") {
    if (o.Text.empty()) o.Text = "Password:";
    if (o.Title.empty()) o.Title = "Authentication";
    RunMessageDialog("askpass", "", true);
  } else if (o.Mode == "entry") {
    RunMessageDialog("entry", o.EntryText, o.HideText);
  } else if (o.Mode == "progress") {
    RunProgress();
  } else if (o.Mode == "wizard") {
    return RunWizard(o.SpecPath);
  } else {
    RunMessageDialog(o.Mode, "", false);
  }
  return Dlg().ExitCode;
}

}  // namespace

int DialogMain(int argc, char** argv) {
  FillStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  TDialogState& s = Dlg();
  const TParseOutcome parsed = ParseDialogArgs(std::vector<std::string>(argv + 1, argv + argc), s.Opt);
  if (!parsed.Run) {
    std::fputs(parsed.Err.c_str(), stderr);
    if (!WriteStdout(parsed.Out)) EndUnhandled(std::string("cannot write standard output: ") + std::strerror(errno));
    return parsed.ExitCode;
  }
  MaskFloatingPointTraps();
  const bool check = s.Opt.Mode == "check";
  // Looks at the environment only; gtk_init_check below ends with the same code 4 when the named
  // display cannot be opened.
  if (!HasDisplayVariable()) return NoDisplay(check);
  if (!LoadGtk(check)) return 3;
  const auto& g = Gtk();
  g.g_set_prgname("vldialog");
  if (!g.gtk_init_check(nullptr, nullptr)) return NoDisplay(check);
  if (check) return 0;
  // The settings programs start now: they then run while GTK reads its
  // theme. Started before the libraries bind, they slowed the binding more
  // than they took.
  StartThemeQueries(s.Opt.DarkOverride);
  InstallAppCss();
  s.Dark = ChooseDark(s.Opt.DarkOverride);
  ApplyTheme();
  if (s.Opt.Icon.empty()) s.Opt.Icon = "system-software-install";
  LoadAnswers();
  return RunMode();
}
