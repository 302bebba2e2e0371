// Window commands sent by a test at moments it chooses: the page fetches
// /step on every key press and posts that page's title (a JSON message) to
// the bridge; Send sets the title, presses a key in the window and waits for
// the reply. Also the window manager's view of a window through xprop.
#pragma once

#include "shell_session.hpp"

#include <string>

namespace vt {

const char* const kStepScript = R"(<script>
  document.addEventListener('keydown', function (e) {
    if (e.key !== ' ') return;
    fetch('/step').then(function (r) { return r.text(); }).then(function (t) {
      send(new DOMParser().parseFromString(t, 'text/html').title);
    });
  });
  report({up: location.pathname});
</script>)";

// The reply to `message`, sent from the page of `window`; null JSON after the time.
inline Json SendStep(ShellSession& session, const std::string& window, const Json& message) {
  const size_t before = session.Replies().size();
  session.Page("/step", "", WriteJson(message));
  if (!session.Bench().Key(window, "space") || !session.WaitReplies(before + 1, 15000)) return Json();
  return session.Replies()[before];
}

// The text of one window property as xprop prints it.
inline std::string WindowProperty(ShellSession& session, const std::string& window, const std::string& name) {
  return session.Bench().Tool({"/usr/bin/xprop", "-id", window, name}).out;
}

inline bool WaitProperty(ShellSession& session, const std::string& window, const std::string& name,
                         const std::string& part, bool present, int timeout_ms = 10000) {
  return WaitFor([&] { return (WindowProperty(session, window, name).find(part) != std::string::npos) == present; },
                 timeout_ms);
}

}  // namespace vt
