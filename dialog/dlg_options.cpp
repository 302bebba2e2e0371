/*
 * Turns the argument list into TDialogOptions through two lookup tables, one for options with a
 * value and one for flags, with a few names handled by hand. ParseDialogArgs walks the list once
 * and writes straight into opts, so a later option overrides an earlier one, modes included. A
 * version, help or unknown option stops the walk, and opts keeps what was set before it.
 */
#include "dlg_options.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

const char* const kNoModeMessage =
    "vldialog: no mode (--wizard SPEC | --progress | --askpass | --question | --entry | --info | "
    "--error | --check)\n";

const char* const kDialogVersion = "1.0";
// The usage itself is in the header of vldialog.cpp and in README.md.
const char* const kDialogHelp = " \u2014 see the header of vldialog / README.md";

namespace {

// Accepts a number only if it fills the string to its end and fits 32 bits: "12" gives 12, while
// "", "12x" and "3000000000" give 0. For --total, 0 means that no total is known, so a bad number
// leads to a pulsing bar and not to an error.
int32_t IntOrZero(const std::string& text) {
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

using TValueSetter = std::function<void(TDialogOptions&, const std::string&)>;

const std::map<std::string, TValueSetter>& ValueOptions() {
  static const std::map<std::string, TValueSetter> table = {
      {"--wizard", [](TDialogOptions& o, const std::string& v) { o.Mode = "wizard", o.SpecPath = v; }},
      {"--title", [](TDialogOptions& o, const std::string& v) { o.Title = v; }},
      {"--text", [](TDialogOptions& o, const std::string& v) { o.Text = v; }},
      {"--icon", [](TDialogOptions& o, const std::string& v) { o.Icon = v; }},
      {"--entry-text", [](TDialogOptions& o, const std::string& v) { o.EntryText = v; }},
      {"--total", [](TDialogOptions& o, const std::string& v) { o.Total = IntOrZero(v); }},
      {"--phase-match", [](TDialogOptions& o, const std::string& v) { o.PhaseMarker = v; }},
      {"--answers", [](TDialogOptions& o, const std::string& v) { o.AnswersPath = v; }},
      {"--out", [](TDialogOptions& o, const std::string& v) { o.OutPath = v; }},
  };
  return table;
}

using TFlagSetter = std::function<void(TDialogOptions&)>;

const std::map<std::string, TFlagSetter>& FlagOptions() {
  static const std::map<std::string, TFlagSetter> table = {
      {"--progress", [](TDialogOptions& o) { o.Mode = "progress"; }},
      {"--info", [](TDialogOptions& o) { o.Mode = "info"; }},
      {"--error", [](TDialogOptions& o) { o.Mode = "error"; }},
      {"--entry", [](TDialogOptions& o) { o.Mode = "entry"; }},
      {"--question", [](TDialogOptions& o) { o.Mode = "question"; }},
      {"--warning", [](TDialogOptions& o) { o.Mode = "warning"; }},
      {"--check", [](TDialogOptions& o) { o.Mode = "check"; }},
      {"--hide-text", [](TDialogOptions& o) { o.HideText = true; }},
      {"--auto-close", [](TDialogOptions& o) { o.AutoClose = true; }},
      {"--dark", [](TDialogOptions& o) { o.DarkOverride = 1; }},
      {"--light", [](TDialogOptions& o) { o.DarkOverride = 0; }},
  };
  return table;
}

// Run is false in each outcome built here, so the caller prints the text and exits with the code.
TParseOutcome EndWith(int code, std::string out, std::string err) {
  return TParseOutcome{false, code, std::move(out), std::move(err)};
}

}  // namespace

TParseOutcome ParseDialogArgs(const std::vector<std::string>& args, TDialogOptions& opts) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--version") return EndWith(0, std::string("vldialog ") + kDialogVersion + "\n", "");
    if (arg == "--help" || arg == "-h")
      return EndWith(0, std::string("vldialog ") + kDialogVersion + kDialogHelp + "\n", "");
    // Kept out of both tables because its value is optional. The next argument is the prompt
    // unless it begins with "--": `--askpass Code` sets Text to "Code", `--askpass --dark` leaves
    // Text as it was.
    if (arg == "--askpass") {
      opts.Mode = "askpass";
      if (has_next && args[i + 1].compare(0, 2, "--") != 0) opts.Text = args[++i];
      continue;
    }
    if (const auto v = ValueOptions().find(arg); v != ValueOptions().end()) {
      // The next argument is the value whatever it looks like: `--title --info` sets the title to
      // "--info" and selects no mode. At the end of the list the value is empty.
      v->second(opts, has_next ? args[++i] : std::string());
      continue;
    }
    if (const auto f = FlagOptions().find(arg); f != FlagOptions().end()) {
      f->second(opts);
      continue;
    }
    return EndWith(2, "", "vldialog: unknown option " + arg + "\n");
  }
  // Checked after the loop because the mode may stand anywhere among the arguments.
  if (opts.Mode.empty()) return EndWith(2, "", kNoModeMessage);
  return {};
}
