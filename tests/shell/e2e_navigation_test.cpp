// Where links go: the app's own origin stays in the view, other origins go
// to xdg-open as one argument after a click and never without one, local
// files are never opened once the app runs.
#include "shell_session.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellNavigation, OnlyTheOwnOriginStaysInTheView) {
  ShellSession session;
  const int other_port = vt::FreePort();
  struct Case {
    std::string href;
    std::string target;
    bool external;
  };
  const std::vector<Case> cases = {
      {"http://localhost.evil:" + std::to_string(session.Stub().Port()) + "/x", "", true},
      {"http://127.0.0.10:" + std::to_string(session.Stub().Port()) + "/", "", true},
      {"http://127.0.0.1:" + std::to_string(other_port) + "/a%20b", "", true},
      {"https://localhost/", "", true},
      {session.Url("/blank"), "_blank", true},
      {"mailto:someone@example.org?subject=it's", "", true},
      {"file:///etc/hostname", "", false},
      {session.Url("/second"), "", false},
  };
  Json list = Json::array();
  for (const Case& c : cases) list.push_back(Json{{"href", c.href}, {"target", c.target}});
  session.Page("/", R"(<a id="l" style="display:block;width:100vw;height:100vh">link</a><script>
    var cases = )" + WriteJson(list) +
                        R"(, i = 0, a = document.getElementById('l');
    function arm() { a.href = cases[i].href; a.target = cases[i].target; }
    arm();
    a.onclick = function () { setTimeout(function () { i++; if (i < cases.length) arm(); report({next: i}); }, 100); };
    window.open('http://localhost.evil/no-gesture');
    report({ready: true});
  </script>)");
  session.Page("/second", "<script>report({second: true});</script>");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty());
  size_t opened = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(session.ClickMiddle(window));
    if (cases[i].external) ++opened;
    if (i + 1 < cases.size()) {
      ASSERT_TRUE(session.WaitReports(i + 2)) << i << app->Err();
    }
    if (cases[i].external) {
      ASSERT_TRUE(vt::WaitFor([&] { return session.Opened().size() >= opened; })) << cases[i].href << app->Err();
      EXPECT_EQ(session.Opened()[opened - 1], "argc=1 [" + cases[i].href + "]");
    }
  }
  ASSERT_TRUE(vt::WaitFor([&] {
    for (const Json& r : session.Reports())
      if (r == Json({{"second", true}})) return true;
    return false;
  })) << app->Err();
  EXPECT_EQ(session.Opened().size(), opened);
  // WebKit itself refuses a file: link of a web page; either way it is not opened.
  EXPECT_EQ(app->Err().find("external: file:"), std::string::npos);
  EXPECT_NE(app->Err().find("external: ignored without a user gesture http://localhost.evil/no-gesture"),
            std::string::npos)
      << app->Err();
}

}  // namespace
