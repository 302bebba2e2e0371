// Which entries of power_menu.json become items, and the corner zone that
// shows the window buttons.
#include "shell_power_menu.hpp"
#include "shell_chrome.hpp"

#include "common/json_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(const std::string& text) {
  std::vector<std::string> names;
  for (const TPowerItem& item : ParsePowerMenu(text)) names.push_back(item.Name + "=" + item.Command);
  return names;
}

TEST(ShellPowerMenu, EntriesThatBecomeItems) {
  const std::string long_cmd(600, 'x');
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {R"({"name":"a","cmd":"b"})", {}},
      {R"([{"name":"a","cmd":"true"}, 5, "x", null, [1]])", {"a=true"}},
      {R"([{"name":"","cmd":"true"}, {"name":"b"}, {"name":"c","cmd":""}, {"name":7,"cmd":"true"}])", {}},
      {R"([{"name":"lf","cmd":"a\nb"}, {"name":"cr","cmd":"a\rb"}, {"name":"nul","cmd":"a\u0000b"}])", {"cr=a\rb"}},
      {R"([{"name":"600","cmd":")" + long_cmd + R"("}, {"name":"601","cmd":")" + long_cmd + R"(y"}])",
       {"600=" + long_cmd}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.text), c.want) << c.text;
}

TEST(ShellPowerMenu, AtMostThirtyItemsInFileOrder) {
  Json entries = Json::array();
  entries.push_back(Json{{"name", "skipped"}, {"cmd", std::string(601, 'x')}});
  for (int i = 0; i < 40; ++i) entries.push_back(Json{{"name", "n" + std::to_string(i)}, {"cmd", "c"}});
  const std::vector<TPowerItem> items = ParsePowerMenu(WriteJson(entries));
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(items.front().Name, "n0");
  EXPECT_EQ(items.back().Name, "n29");
}

TEST(ShellChromeZone, CornerOfTheWindow) {
  // Window whose top-right corner is (1000, 100).
  const struct {
    bool browser, frameless, shown;
    int px, py;
    bool want;
  } cases[] = {
      {true, false, false, 820, 100, true},  {true, false, false, 819, 100, false},
      {true, false, false, 1000, 148, true}, {true, false, false, 1001, 120, false},
      {true, false, false, 900, 149, false}, {true, false, false, 900, 99, false},
      {false, true, false, 986, 144, true},  {false, true, false, 985, 120, false},
      {false, true, true, 828, 152, true},   {false, true, true, 827, 120, false},
      {false, true, true, 900, 153, false},  {false, false, false, 995, 110, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InButtonZone(c.browser, c.frameless, c.shown, 1000, 100, c.px, c.py), c.want)
        << c.browser << c.frameless << c.shown << " " << c.px << "," << c.py;
}

}  // namespace
