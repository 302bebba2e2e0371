/*
 * Turns the argument list into option fields by looking up each word in one static table, whose
 * rows hold a name, a flag for a following value and a small setter. ParseShellOptions owns the
 * position in the list, so it alone takes the value word and hands it to the setter. A repeated
 * option overwrites the earlier one. Version and help end the parse at once with code 0, while a
 * missing URL is found only after the loop.
 */
#include "shell_options.hpp"

#include "common/text_util.hpp"

#include <functional>

const char* const kShellUsage =
    "velmora_shell --url URL [--title T] [--icon PNG] [--splash FILE --ready FILE] [--width W --height H] "
    "[--devtools] [--check] [--kiosk] [--frameless] [--verify DIR] [--hotkey ctrl+alt+c] [--start CMD]";
const char* const kShellVersion = "1.0";

namespace {

struct TOptionRow {
  const char* name;
  bool takes_value;
  std::function<void(TShellOptions&, const std::string&)> apply;
};

// The parse result is not passed on, so number text never ends the option parse with an error.
void SetInt(int& field, const std::string& text) { ParseDecimalTo(text, field); }

const std::vector<TOptionRow>& OptionTable() {
  // Built on the first call and kept for the whole run, which is why FindOption may return a
  // pointer into it.
  static const std::vector<TOptionRow> rows = {
      {"--url", true, [](TShellOptions& o, const std::string& v) { o.Url = v; }},
      {"--worker", true, [](TShellOptions& o, const std::string& v) { o.WorkerDir = v; }},
      {"--title", true, [](TShellOptions& o, const std::string& v) { o.Title = v; }},
      {"--icon", true, [](TShellOptions& o, const std::string& v) { o.Icon = v; }},
      {"--splash", true, [](TShellOptions& o, const std::string& v) { o.Splash = v; }},
      {"--ready", true, [](TShellOptions& o, const std::string& v) { o.Ready = v; }},
      {"--width", true, [](TShellOptions& o, const std::string& v) { SetInt(o.Width, v); }},
      {"--height", true, [](TShellOptions& o, const std::string& v) { SetInt(o.Height, v); }},
      {"--devtools", false, [](TShellOptions& o, const std::string&) { o.Devtools = true; }},
      {"--check", false, [](TShellOptions& o, const std::string&) { o.Check = true; }},
      {"--eval", true, [](TShellOptions& o, const std::string& v) { o.Eval = v; }},
      {"--kiosk", false, [](TShellOptions& o, const std::string&) { o.Kiosk = true; }},
      {"--browser", false, [](TShellOptions& o, const std::string&) { o.Browser = true; }},
      {"--frameless", false, [](TShellOptions& o, const std::string&) { o.Frameless = true; }},
      {"--hotkey", true, [](TShellOptions& o, const std::string& v) { o.Hotkey = v; }},
      {"--start", true, [](TShellOptions& o, const std::string& v) { o.Start = v; }},
      {"--start-timeout", true, [](TShellOptions& o, const std::string& v) { SetInt(o.StartTimeout, v); }},
      {"--verify", true, [](TShellOptions& o, const std::string& v) { o.VerifyDir = v; }},
      {"--no-verify", false, [](TShellOptions& o, const std::string&) { o.VerifyDir.clear(); }},
  };
  return rows;
}

const TOptionRow* FindOption(const std::string& arg) {
  for (const TOptionRow& row : OptionTable())
    if (arg == row.name) return &row;
  return nullptr;
}

}  // namespace

TShellParseOutcome ParseShellOptions(const std::vector<std::string>& args, TShellOptions& opts) {
  opts.Title = "AI Velmora";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the table, so no --url is needed. Where a value is expected, the word is taken
    // as that value instead and never gets here.
    if (arg == "--version" || arg == "-V") return {false, 0, std::string("velmora_shell ") + kShellVersion + "\n", ""};
    if (arg == "--help" || arg == "-h") return {false, 0, std::string(kShellUsage) + "\n", ""};
    const TOptionRow* row = FindOption(arg);
    if (!row) continue;
    std::string value;
    // The value is taken whatever it looks like: "--title --kiosk" sets the title to "--kiosk" and
    // leaves Kiosk false. The extra step on i keeps the value from being read as an option in the
    // next round.
    if (row->takes_value && i + 1 < args.size()) value = args[++i];
    row->apply(opts, value);
  }
  // An empty --url value counts as missing too. A --check run needs no page.
  if (opts.Url.empty() && !opts.Check) return {false, 2, "", "velmora_shell: --url is required\n"};
  return {};
}
