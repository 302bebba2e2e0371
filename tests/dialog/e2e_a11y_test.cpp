// What a screen reader finds in each window and what a small screen shows:
// every control named by its label, the focus reported wherever it goes,
// names without the glyphs drawn for the eye, and long choices that fit.
#include "dialog_session.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vt::HasState;

const char* const kThemes[] = {"--light", "--dark"};

bool LabelledBy(const Json& node, const std::string& label) { return vt::ListHolds(node, "labelled_by", label); }

// What the user knows the control by: a combo box by its label, since its
// name is the choice it shows.
std::string KnownAs(const Json& node) {
  const Json* by = JsonMember(node, "labelled_by");
  if (vt::IsRole(node, "combo box") && by && by->is_array() && !by->empty() && (*by)[0].is_string()) {
    return (*by)[0].get<std::string>();
  }
  return JsonStr(node, "name");
}

Json Named(DialogSession& s, int pid, const char* role, const std::string& name) {
  return s.Bench().WaitForNode(
      pid, [&](const Json& n) { return vt::IsRole(n, role) && JsonStr(n, "name") == name; }, 30000);
}

bool HasGlyph(const std::string& name) {
  for (const char* glyph : {"\u203A", "\u2039", "\u263E", "\u2600"}) {
    if (name.find(glyph) != std::string::npos) return true;
  }
  return false;
}

std::string FormSpec(DialogSession& s) {
  return s.Bench().Dir().Write("form.json", R"({"title":"Form","pages":[
      {"fields":[{"key":"name","label":"Name"},
                 {"key":"pw","type":"password","label":"Password"},
                 {"key":"pw2","type":"password","label":"Repeat password","confirm_of":"pw"},
                 {"key":"dir","type":"folder","label":"Project folder"},
                 {"key":"colour","type":"select","label":"Colour","options":["red","green"],"default":"red"}]},
      {"fields":[{"key":"city","label":"City"}]}]})");
}

// Each field is named by its label, with the labelled-by relation a screen
// reader follows; the buttons say their words only.
TEST(ScreenReader, EveryControlIsNamedByItsLabel) {
  DialogSession s("1024x768x24");
  const std::string spec = FormSpec(s);
  for (const char* theme : kThemes) {
    SCOPED_TRACE(theme);
    auto app = s.Start({theme, "--wizard", spec});
    ASSERT_FALSE(s.Bench().FindWindow("Form", app->Pid()).empty()) << app->Err();
    struct Field {
      const char* role;
      const char* name;
    } fields[] = {{"text", "Name"}, {"password text", "Password"}, {"password text", "Repeat password"}};
    for (const Field& f : fields) {
      const Json node = Named(s, app->Pid(), f.role, f.name);
      ASSERT_FALSE(node.is_null()) << f.name;
      EXPECT_TRUE(LabelledBy(node, f.name)) << WriteJson(node);
    }
    // A combo box says the choice it shows; the relation gives its label.
    for (const char* label : {"Project folder", "Colour"}) {
      EXPECT_FALSE(s.Bench()
                       .WaitForNode(app->Pid(),
                                    [&](const Json& n) { return vt::IsRole(n, "combo box") && LabelledBy(n, label); })
                       .is_null())
          << label;
    }
    const std::string mode = std::string(theme) == "--dark" ? "Light" : "Dark";
    for (const std::string& name : {std::string("Next"), std::string("Back"), std::string("Cancel"), mode}) {
      EXPECT_FALSE(Named(s, app->Pid(), "push button", name).is_null()) << name;
    }
    for (const Json& n : s.Bench().A11yNodes(app->Pid())) {
      EXPECT_FALSE(HasGlyph(JsonStr(n, "name"))) << WriteJson(n);
    }
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Cancel"));
    EXPECT_EQ(app->Wait(), 1);
  }

  struct Case {
    std::vector<std::string> args;
    const char* role;
    const char* name;
  } cases[] = {
      {{"--entry", "--title", "Who", "--text", "Your name"}, "text", "Your name"},
      {{"--entry", "--title", "Who", "--text", "Secret word", "--hide-text"}, "password text", "Secret word"},
      {{"--askpass", "Passphrase for the key:", "--title", "Who"}, "password text", "Passphrase for the key:"},
  };
  for (const char* theme : kThemes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(theme) + " " + c.name);
      std::vector<std::string> args{theme};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto app = s.Start(args);
      ASSERT_FALSE(s.Bench().FindWindow("Who", app->Pid()).empty()) << app->Err();
      const Json entry = Named(s, app->Pid(), c.role, c.name);
      ASSERT_FALSE(entry.is_null());
      EXPECT_TRUE(HasState(entry, "focused")) << WriteJson(entry);
      EXPECT_TRUE(LabelledBy(entry, c.name)) << WriteJson(entry);
      ASSERT_TRUE(s.Bench().Click(app->Pid(), "Cancel"));
      EXPECT_EQ(app->Wait(), 1);
    }
  }
}

// Tab reaches every control of the page, the folder chooser and the select
// box among them, and each time one node is reported focused.
TEST(ScreenReader, FocusIsReportedOnEveryControl) {
  DialogSession s("1024x768x24");
  const std::string spec = FormSpec(s);
  for (const char* theme : kThemes) {
    SCOPED_TRACE(theme);
    auto app = s.Start({theme, "--wizard", spec});
    const std::string win = s.Bench().FindWindow("Form", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    ASSERT_FALSE(Focused(s, app->Pid(), [](const Json& n) { return JsonStr(n, "name") == "Name"; }).is_null());
    std::set<std::string> seen;
    std::string before = "Name";
    for (int tab = 0; tab < 6; ++tab) {
      ASSERT_TRUE(s.Bench().Key(win, "Tab"));
      const Json now = Focused(s, app->Pid(), [&](const Json& n) { return KnownAs(n) != before; });
      ASSERT_FALSE(now.is_null()) << "nothing reported focused after Tab " << tab + 1 << " from " << before;
      before = KnownAs(now);
      seen.insert(before);
    }
    for (const char* name : {"Password", "Repeat password", "Project folder", "Colour"}) {
      EXPECT_TRUE(seen.count(name)) << name << " in " << WriteJson(Json(seen));
    }
    // The keys of a select box still work where it holds the focus itself.
    for (int back = 0; back < 6 && before != "Colour"; ++back) {
      ASSERT_TRUE(s.Bench().Key(win, "shift+Tab"));
      before = KnownAs(Focused(s, app->Pid(), [&](const Json& n) { return KnownAs(n) != before; }));
    }
    ASSERT_EQ(before, "Colour");
    ASSERT_TRUE(s.Bench().Key(win, "Down"));
    ASSERT_TRUE(s.Bench().Key(win, "space"));
    ASSERT_FALSE(
        s.Bench()
            .WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "menu") && HasState(n, "showing"); })
            .is_null());
    ASSERT_TRUE(s.Bench().Key(win, "Escape"));
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
    ASSERT_FALSE(WaitButton(s, app->Pid(), "Finish").is_null());
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
    EXPECT_EQ(app->Wait(), 0) << app->Err();
    EXPECT_NE(app->Out().find("colour=green\n"), std::string::npos) << app->Out();
  }
}

// A choice and a finish label of 600 characters end in "…" inside the
// screen; their whole text stays the accessible name and the answer.
TEST(SmallScreen, LongChoicesAndButtonTextsFitTheWorkArea) {
  DialogSession s("1024x768x24");
  const std::string choice = "choice " + std::string(593, 'c');
  const std::string finish = "finish " + std::string(593, 'f');
  const std::string spec = s.Bench().Dir().Write(
      "long.json", R"({"title":"Long","finish_label":")" + finish +
                       R"(","pages":[{"fields":[{"key":"pick","type":"select","default":"long","options":[["long",")" +
                       choice + R"("],"short"]}]}]})");
  for (const char* theme : kThemes) {
    SCOPED_TRACE(theme);
    auto app = s.Start({theme, "--wizard", spec});
    const std::string win = s.Bench().FindWindow("Long", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    const Json button = s.Bench().WaitForNode(app->Pid(), [&](const Json& n) {
      return vt::IsRole(n, "push button") && JsonStr(n, "name") == finish && HasState(n, "showing");
    });
    ASSERT_FALSE(button.is_null());
    const auto g = s.Bench().Geometry(win);
    ASSERT_TRUE(g);
    EXPECT_LE(g->x + g->width, 1024);
    EXPECT_LE(g->width, 1024);
    const auto at = vt::Centre(button);
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->first > 0 && at->first < 1024 && at->second > 0 && at->second < 768)
        << at->first << "," << at->second;
    const Json* box = JsonMember(button, "extents");
    ASSERT_TRUE(box && box->is_array() && box->size() == 4);
    EXPECT_LE((*box)[0].get<int>() + (*box)[2].get<int>(), 1024);
    ASSERT_TRUE(s.Bench().ClickAt(at->first, at->second));
    EXPECT_EQ(app->Wait(), 0) << app->Err();
    EXPECT_EQ(app->Out(), "pick=long\n");
  }
}

}  // namespace
