/*
 * Holds the shared state, created on first use, and the two calls that drive its view.
 */
#include "shell_state.hpp"

#include "shell_app_owner.hpp"
#include "shell_libs.hpp"

TShellState& Shell() {
  static TShellState state;
  return state;
}

void RunInView(const std::string& script) {
  TShellState& s = Shell();
  // Scripts sent before the view exists are dropped, not queued.
  if (!s.View) return;
  Api().webkit_web_view_run_javascript(s.View, script.c_str(), nullptr, nullptr, nullptr);
}

void LoadApp() {
  TShellState& s = Shell();
  s.AppStarted = true;
  const std::optional<std::string> url = AppUrlToLoad(s.Opt.Url);
  if (url) Api().webkit_web_view_load_uri(s.View, url->c_str());
}
