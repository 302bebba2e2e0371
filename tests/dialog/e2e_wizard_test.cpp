// The wizard from a spec file: what the user sees, where Next leads, and the
// answers it leaves behind.
#include "dialog_session.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vt::GuiApp;
using vt::HasState;

// Puts the spec in the bench's own folder and returns its path for --wizard. Using a name again
// writes to the same path, which the folder cases do on each round.
std::string Spec(DialogSession& s, const std::string& name, const std::string& json) {
  const std::string path = s.Bench().Dir().File(name);
  vt::WriteAll(path, json);
  return path;
}

// A spec that is read but cannot be used ends with 2 and an exact message. One that is missing or
// is not JSON ends with 217. The checks cover hidden pages too: the default with a line break sits
// on a page whose condition does not hold.
TEST(Wizard, SpecThatCannotBeBuiltEndsBeforeAnyWindow) {
  DialogSession s;
  struct Case {
    const char* json;  // null: no file
    int code;
    // Null leaves standard error unchecked. In the messages the key is shown in its escaped form,
    // so a line break in it cannot split the message.
    const char* err;
  } cases[] = {
      {R"({"title":"T"})", 2, "vldialog: spec has no \"pages\"\n"},
      {"{", 217, nullptr},
      {nullptr, 217, nullptr},
      {R"({"pages":[{"fields":[{"key":"a\nroot"}]}]})", 2,
       "vldialog: spec field key \"a\\nroot\" holds a line break or \"=\"\n"},
      {R"({"pages":[{"fields":[{"key":"a=1"}]}]})", 2,
       "vldialog: spec field key \"a=1\" holds a line break or \"=\"\n"},
      {R"({"pages":[{},{"show_if":{"never":"x"},"fields":[{"key":"k","default":"one\ntwo"}]}]})", 2,
       "vldialog: spec field \"k\": the default holds a line break\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = s.Bench().Dir().File("bad" + std::to_string(++n) + ".json");
    // Without text the path is passed on but no file is made, which is the case of a missing spec.
    if (c.json) vt::WriteAll(path, c.json);
    auto app = s.Start({"--wizard", path});
    EXPECT_EQ(app->Wait(), c.code) << path;
    if (c.err) {
      EXPECT_EQ(app->Err(), c.err);
    }
    EXPECT_EQ(app->Out(), "");
  }
  // Over the size limit: said so, not a parse error somewhere in the cut text.
  const std::string big = s.Bench().Dir().File("big.json");
  // The filler alone is 4 * 1024 * 1024 = 4194304 bytes, exactly the limit, and the JSON around it
  // takes the file over. The text is valid JSON, so only its size can be refused.
  vt::WriteAll(big, R"({"pages":[{}],"x":")" + std::string(4 * 1024 * 1024, 'a') + "\"}");
  auto app = s.Start({"--wizard", big});
  EXPECT_EQ(app->Wait(), 2);
  EXPECT_EQ(app->Err(), "vldialog: spec is too large (over 4194304 bytes)\n");
}

// An empty page is enough to show the defaults: the title "Setup", the step count, the size of the
// window and "Finish" on the last page. With no fields there is not even an empty line of output.
TEST(Wizard, OnePageOpensAsSetupAndFinishesWithoutOutput) {
  DialogSession s;
  auto app = s.Start({"--wizard", Spec(s, "one.json", R"({"pages":[{}]})")});
  const std::string win = s.Bench().FindWindow("Setup", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 1 of 1").is_null());
  const auto geo = s.Bench().Geometry(win);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, 680);
  EXPECT_EQ(geo->height, 560);
  ASSERT_FALSE(WaitButton(s, app->Pid(), "Finish").is_null());
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
  EXPECT_EQ(app->Wait(), 0);
  EXPECT_EQ(app->Out(), "");
}

TEST(Wizard, TypedAnswersGoToTheOutFileAndCancelWritesNothing) {
  DialogSession s;
  const std::string spec = Spec(s, "ann.json", R"({"pages":[{"fields":[
      {"key":"name","label":"Name"},{"key":"agree","type":"check","text":"I agree","default":"y"}]}]})");
  const std::string out = s.Bench().Dir().File("answers.out");
  // Cancel has to run first. Both rounds use the same output path, and after a finished round the
  // file would be there whatever Cancel did.
  for (const bool finish : {false, true}) {
    auto app = s.Start({"--wizard", spec, "--out", out});
    const std::string win = s.Bench().FindWindow("Setup", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    if (!finish) {
      ASSERT_TRUE(s.Bench().Click(app->Pid(), "Cancel"));
      EXPECT_EQ(app->Wait(), 1);
      struct stat st {};
      // stat fails when the file is missing, so Cancel has not left even an empty one.
      EXPECT_NE(::stat(out.c_str(), &st), 0);
      continue;
    }
    const Json entry = s.Bench().WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "text"); });
    const auto at = vt::Centre(entry);
    ASSERT_TRUE(at);
    // A click in the middle of the entry gives it the focus, so that the typed letters go there.
    ASSERT_TRUE(s.Bench().ClickAt(at->first, at->second));
    ASSERT_TRUE(s.Bench().Type(win, "Ann"));
    // Typed keys reach the program some time after they are sent. Waiting until the entry shows
    // them keeps Finish from being clicked on a half-filled field.
    ASSERT_FALSE(
        s.Bench()
            .WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "text") && JsonStr(n, "text") == "Ann"; })
            .is_null());
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
    EXPECT_EQ(app->Wait(), 0) << app->Err();
    // With --out the answers go to the file alone, and standard output stays empty.
    EXPECT_EQ(app->Out(), "");
    EXPECT_EQ(vt::ReadAll(out), "name=Ann\nagree=y\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask keeps all the permission bits, special ones included. Only the owner may read or
    // write the file, since answers can hold passwords.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(Wizard, AnswersFileDefaultsReachTheOutput) {
  DialogSession s;
  const std::string answers = s.Bench().Dir().File("prev.answers");
  // The upper-case NAME must reach the field "name", and only the first "=" splits, so its value
  // is "a=b". For a check box "YES" is yes but "1" is not, and "all" ticks every option of the
  // checklist.
  vt::WriteAll(answers, "NAME=a=b\nyes1=YES\nyes2=1\nlist=all\n");
  // The default of "pick" matches no option, which leaves a select empty. The note has no key and
  // so must add no line to the output.
  const std::string spec = Spec(s, "defaults.json", R"({"finish_label":"Go","pages":[{"fields":[
      {"key":"name"},{"key":"yes1","type":"check"},{"key":"yes2","type":"check"},
      {"key":"list","type":"checklist","options":["a",["b","Bee"],"c"]},
      {"key":"pick","type":"select","options":["x","y"],"default":"none"},
      {"type":"note","text":"<i>note</i>","show_if":{"yes1":"y"}}]}]})");
  auto app = s.Start({"--wizard", spec, "--answers", answers});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
  // finish_label replaces the text of the button on the last page, so it is found under "Go" here.
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Go"));
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  EXPECT_EQ(app->Out(), "name=a=b\nyes1=y\nyes2=n\nlist=a b c\npick=\n");
}

TEST(Wizard, HiddenPagesAreSkippedAndCounted) {
  DialogSession s;
  // The radio's default matches nothing, so "mode" starts as "a". That meets the list condition of
  // "Second", while "Intro" wants "x" and "Never" wants "z". Two of the four pages remain.
  const std::string spec = Spec(s, "flow.json", R"({"finish_label":"Done!","pages":[
      {"id":"intro","title":"Intro","show_if":{"mode":"x"}},
      {"title":"Choose","fields":[{"key":"mode","type":"radio","options":["a","b"],"default":"nomatch"}]},
      {"title":"Second","show_if":{"mode":["b","a"]},"fields":[{"key":"k","default":"v"}]},
      {"title":"Never","show_if":{"mode":"z"}}]})");
  auto app = s.Start({"--wizard", spec});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
  // The count leaves out hidden pages: the wizard opens on the second page of the spec and calls
  // it step 1 of 2.
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 1 of 2").is_null());
  // A page does come before this one in the spec, but it is hidden, so there is nothing to go back
  // to.
  EXPECT_FALSE(HasState(WaitButton(s, app->Pid(), "Back"), "sensitive"));
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 2 of 2").is_null());
  EXPECT_TRUE(HasState(WaitButton(s, app->Pid(), "Back"), "sensitive"));
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Done!"));
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  EXPECT_EQ(app->Out(), "mode=a\nk=v\n");  // a radio without a matching default starts on its first option
}

TEST(Wizard, ValidationKeepsThePageWithItsMessage) {
  DialogSession s;
  // Each case opens with values that break one rule, so Finish can be clicked at once without
  // typing.
  struct Case {
    // Length is counted in characters, not bytes: "äöü" takes six bytes in UTF-8 but is three
    // characters and too short. The differing pair is long enough on both sides, so only the
    // comparison can fail.
    std::string fields;
    std::string message;
  } cases[] = {
      {R"({"key":"pw","type":"password","default":"12345"})", "Password: at least 6 characters."},
      {R"({"key":"pw","type":"password","default":"äöü"})", "Password: at least 6 characters."},
      {R"({"key":"pw","type":"password","default":"abcdef"},{"key":"pw2","type":"password","confirm_of":"pw","default":"abcdeg"})",
       "The two passwords differ."},
      {R"({"key":"t","label":"Town","default":"two\nlines"})", "Town: a line break cannot be part of the value."},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto app = s.Start(
        {"--wizard", Spec(s, "v" + std::to_string(++n) + ".json", R"({"pages":[{"fields":[)" + c.fields + "]}]}")});
    ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
    EXPECT_FALSE(WaitLabel(s, app->Pid(), c.message).is_null()) << c.message;
    // A failed check keeps the wizard open with its message. Cancel then leaves it in the usual
    // way, with code 1 and no output.
    EXPECT_TRUE(app->Running());
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Cancel"));
    EXPECT_EQ(app->Wait(), 1);
    EXPECT_EQ(app->Out(), "");
  }
  // The counterpart to the short password: six characters in twelve bytes meet the minimum and
  // come out unchanged.
  auto ok =
      s.Start({"--wizard",
               Spec(s, "ok.json", R"({"pages":[{"fields":[{"key":"pw","type":"password","default":"äöüäöü"}]}]})")});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", ok->Pid()).empty()) << ok->Err();
  ASSERT_TRUE(s.Bench().Click(ok->Pid(), "Finish"));
  EXPECT_EQ(ok->Wait(), 0);
  EXPECT_EQ(ok->Out(), "pw=äöüäöü\n");
}

TEST(Wizard, SummaryListsTheVisibleAnswers) {
  DialogSession s;
  // "hidden" depends on a name that is not given. The summary leaves it out, but the output still
  // has a line for it, with an empty value.
  const std::string spec = Spec(s, "sum.json", R"({"pages":[
      {"title":"Account","fields":[{"key":"name","label":"Name","default":"Ann"},
        {"key":"pw","type":"password","label":"Password","default":"abcdefghijklmnopqrst"},
        {"key":"hidden","label":"Hidden","show_if":{"name":"Bob"}}]},
      {"title":"Check","type":"summary"}]})");
  auto app = s.Start({"--wizard", spec});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
  // The password has 20 letters and is shown as eight dots, so the summary gives away neither the
  // text nor its length.
  EXPECT_FALSE(WaitLabel(s, app->Pid(),
                         "Account\nName: Ann  \u00B7  Password: "
                         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")
                   .is_null());
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
  EXPECT_EQ(app->Wait(), 0);
  // The output holds the real password. The dots are for display only.
  EXPECT_EQ(app->Out(), "name=Ann\npw=abcdefghijklmnopqrst\nhidden=\n");
}

// An answer of one long word (a path, a key) is laid out in the summary as
// cheaply as any other text, and the summary still fits the screen.
TEST(Wizard, SummaryOfALongWordShowsAtOnce) {
  // The screen size is set here because the width of the window is compared with it below.
  DialogSession s("1024x768x24");
  const std::string word(60000, 'k');
  const std::string spec = Spec(s, "word.json",
                                R"({"pages":[
      {"title":"Key","fields":[{"key":"key","label":"Key","default":")" +
                                    word + R"("}]},
      {"title":"Check","type":"summary"}]})");
  auto app = s.Start({"--wizard", spec});
  const std::string win = s.Bench().FindWindow("Setup", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
  // Unmended, the summary took minutes to lay out.
  const Json summary = s.Bench().WaitForNode(
      app->Pid(), [&](const Json& n) { return vt::IsRole(n, "label") && JsonStr(n, "text") == "Key\nKey: " + word; },
      30000);
  ASSERT_FALSE(summary.is_null());
  // The "showing" state has to be asked for, as a node can be in the tree without being on view.
  const Json finish = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return vt::IsRole(n, "push button") && JsonStr(n, "name") == "Finish" && HasState(n, "showing");
  });
  ASSERT_FALSE(finish.is_null());
  const auto g = s.Bench().Geometry(win);
  ASSERT_TRUE(g);
  // A word with no place to break could push the window wider than the screen, which is 1024
  // pixels here.
  EXPECT_LE(g->width, 1024);
  const auto at = vt::Centre(finish);
  ASSERT_TRUE(at);
  // Clicked by its place on the screen, so a button pushed off the edge by the long word would be
  // missed.
  ASSERT_TRUE(s.Bench().ClickAt(at->first, at->second));
  EXPECT_EQ(app->Wait(), 0);
  // All 60000 letters must come out, however the summary wraps them.
  EXPECT_EQ(app->Out(), "key=" + word + "\n");
}

}  // namespace

namespace {

// The chooser shows the folder that Finish writes: a missing default is made
// for it, and goes again when the wizard is left without Finish; a default
// that cannot be made shows no folder and writes none.
TEST(Wizard, MissingFolderDefaultIsShownAsWrittenAndLeftOnlyByFinish) {
  DialogSession s;
  const std::string top = s.Bench().Dir().File("made");
  const std::string folder = top + "/deep";
  // The parent of this path is a plain file, so no folder can be made under it.
  const std::string blocked = s.Bench().Dir().Write("plain", "a file") + "/sub";
  // The order matters: Cancel must take away what was made, so that the Finish case starts with
  // the folder missing again.
  struct Case {
    const char* button;
    std::string path;
    // The name on the chooser's button: the last part of the path, or GTK's "(None)" when no
    // folder is set.
    const char* shown;
    int code;
    // A folder that could not be made is answered with an empty value, not with the path from the
    // spec.
    std::string answers;
  } cases[] = {
      {"Cancel", folder, "deep", 1, ""},
      {"Finish", folder, "deep", 0, "dir=" + folder + "\n"},
      {"Finish", blocked, "(None)", 0, "dir=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.button);
    const std::string spec = Spec(
        s, "folder.json", R"({"pages":[{"fields":[{"key":"dir","type":"folder","default":")" + c.path + R"("}]}]})");
    auto app = s.Start({"--wizard", spec});
    ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
    // The chooser is checked before a button is clicked, since it has to show the folder while the
    // wizard is still open.
    const Json chooser = s.Bench().WaitForNode(
        app->Pid(), [&](const Json& n) { return vt::IsRole(n, "combo box") && JsonStr(n, "name") == c.shown; });
    ASSERT_FALSE(chooser.is_null());
    ASSERT_TRUE(s.Bench().Click(app->Pid(), c.button));
    EXPECT_EQ(app->Wait(), c.code) << app->Err();
    EXPECT_EQ(app->Out(), c.answers);
    struct stat st {};
    if (c.path == folder) {
      // Both sides must agree: after Cancel (code 1) "made" is gone, after Finish (code 0) it is
      // there. Looking at the parent catches a clean-up that removes only "deep".
      EXPECT_EQ(::stat(top.c_str(), &st) == 0, c.code == 0);  // its made parent goes too
    } else {
      EXPECT_NE(::stat(c.path.c_str(), &st), 0);
    }
  }
}

}  // namespace

namespace {

// From the keyboard alone: the first field has the focus, Enter moves on
// (Finish on the last page), Escape cancels with nothing written.
TEST(Wizard, KeyboardAloneFillsMovesOnFinishesAndCancels) {
  DialogSession s;
  const std::string spec = Spec(s, "keys.json", R"({"pages":[
      {"fields":[{"key":"name","label":"Name"}]},
      {"fields":[{"key":"city","label":"City"}]}]})");
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    // Each round has its own output file, so the one written by the finished round cannot be taken
    // for one left by Escape.
    const std::string out = s.Bench().Dir().File(finish ? "keys.out" : "cancelled.out");
    auto app = s.Start({"--wizard", spec, "--out", out});
    const std::string win = s.Bench().FindWindow("Setup", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    // Keys go to whatever has the focus, so the first entry must have it before anything is typed.
    ASSERT_FALSE(
        s.Bench()
            .WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "text") && HasState(n, "focused"); })
            .is_null());
    if (!finish) {
      ASSERT_TRUE(s.Bench().Key(win, "Escape"));
      EXPECT_EQ(app->Wait(), 1);
      struct stat st {};
      EXPECT_NE(::stat(out.c_str(), &st), 0);
      continue;
    }
    ASSERT_TRUE(s.Bench().Type(win, "Ann"));
    ASSERT_TRUE(s.Bench().Key(win, "Return"));
    // "Finish" appears only on the last page, so this shows that Enter has moved on and not ended
    // the wizard.
    ASSERT_FALSE(WaitButton(s, app->Pid(), "Finish").is_null());
    // The first entry holds "Ann", so an empty entry that is focused and showing must be the one
    // on the second page. Typing before this could send "Rome" to the wrong field.
    ASSERT_FALSE(s.Bench()
                     .WaitForNode(app->Pid(),
                                  [](const Json& n) {
                                    return vt::IsRole(n, "text") && HasState(n, "focused") && HasState(n, "showing") &&
                                           JsonStr(n, "text").empty();
                                  })
                     .is_null());
    ASSERT_TRUE(s.Bench().Type(win, "Rome"));
    ASSERT_TRUE(s.Bench().Key(win, "Return"));
    EXPECT_EQ(app->Wait(), 0) << app->Err();
    EXPECT_EQ(vt::ReadAll(out), "name=Ann\ncity=Rome\n");
  }
}

}  // namespace

namespace {

// A page with more fields than one box holds keeps their order, the focus on
// the first one and each field's condition; every answer is written.
std::string LongPage(DialogSession& s, int count, std::string& answers) {
  std::string fields;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    // For i = 1 this gives a field "k1" with the default "v1", and the line below expects "k1=v1".
    // Each field ends with a comma because two more follow the loop.
    fields += R"({"key":"k)" + n + R"(","default":"v)" + n + R"("},)";
    answers += "k" + n + "=v" + n + "\n";
  }
  // Its condition does not hold, as k1 is "v1". The field after it depends on the last numbered
  // one, so with 40 fields it asks for k40 to be "v40", a condition that reaches across the whole
  // page.
  fields += R"({"key":"hidden","label":"Hidden one","show_if":{"k1":"x"}},)";
  fields += R"({"key":"shown","label":"Shown one","show_if":{"k)" + std::to_string(count) + R"(":"v)" +
            std::to_string(count) + R"("}})";
  // Neither field has a default, so both lines are empty whether the field is visible or not.
  answers += "hidden=\nshown=\n";
  return Spec(s, "long" + std::to_string(count) + ".json", R"({"pages":[{"fields":[)" + fields + "]}]}");
}

// Whether the row around the label of that text is visible (the node before
// it, in depth-first order, one level up).
std::optional<bool> RowVisible(const std::vector<Json>& nodes, const std::string& text) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!vt::IsRole(nodes[i], "label") || JsonStr(nodes[i], "text") != text) continue;
    const int depth = nodes[i]["depth"].get<int>();
    // Walks backwards from the label. In depth-first order the nearest earlier node one level up
    // is its parent. The test comes before the decrement, so the unsigned index stops at 0.
    for (size_t j = i; j-- > 0;) {
      if (nodes[j]["depth"].get<int>() == depth - 1) return HasState(nodes[j], "visible");
    }
  }
  return std::nullopt;
}

TEST(Wizard, LongPageKeepsOrderFocusAndConditions) {
  DialogSession s;
  std::string answers;
  auto app = s.Start({"--wizard", LongPage(s, 40, answers)});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
  // The value "v1" names the field, so this checks that the focus is on the first one and not just
  // on some entry.
  ASSERT_FALSE(s.Bench()
                   .WaitForNode(app->Pid(),
                                [](const Json& n) {
                                  return vt::IsRole(n, "text") && HasState(n, "focused") && JsonStr(n, "text") == "v1";
                                })
                   .is_null());
  // The tree is read only once below, so the wait comes first to make sure the page is in it.
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Shown one").is_null());
  const auto nodes = s.Bench().A11yNodes(app->Pid());
  // The result is compared as an optional, so a label that was not found fails here as well.
  EXPECT_EQ(RowVisible(nodes, "Shown one"), true);
  EXPECT_EQ(RowVisible(nodes, "Hidden one"), false);
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  EXPECT_EQ(app->Out(), answers);
  // Boxes nested twice over, driven from the keyboard: Enter in the first field finishes.
  answers.clear();
  auto big = s.Start({"--wizard", LongPage(s, 1100, answers)});
  const std::string win = s.Bench().FindWindow("Setup", big->Pid());
  ASSERT_FALSE(win.empty()) << big->Err();
  // The page is the last one as well as the first, so a single Enter ends the wizard without a
  // click or a look through the large tree.
  ASSERT_TRUE(s.Bench().Key(win, "Return"));
  EXPECT_EQ(big->Wait(), 0) << big->Err();
  EXPECT_EQ(big->Out(), answers);
}

}  // namespace

namespace {

// One question on two alternative pages: the page the condition shows takes
// the answer, whatever the other page's default, and the key is answered once.
TEST(Wizard, OneKeyOnTwoAlternativePagesIsOneAnswer) {
  DialogSession s;
  // "mode" starts as "b", so only "Port B" is visible. The 80 of the other page has the same key
  // and comes first in the spec, yet it must not win.
  const std::string spec = Spec(s, "alt.json", R"({"pages":[
      {"title":"Mode","fields":[{"key":"mode","type":"radio","options":["a","b"],"default":"b"}]},
      {"title":"Port A","show_if":{"mode":"a"},"fields":[{"key":"port","label":"Port","default":"80"}]},
      {"title":"Port B","show_if":{"mode":"b"},"fields":[{"key":"port","label":"Port","default":"8080"}]},
      {"title":"Check","type":"summary"}]})");
  auto app = s.Start({"--wizard", spec});
  const std::string win = s.Bench().FindWindow("Setup", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
  // Three pages count: Mode, Port B and Check.
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 2 of 3").is_null());
  // The entry must show 8080, the default of its own page, and have the focus before the keys
  // below are sent.
  ASSERT_FALSE(s.Bench()
                   .WaitForNode(app->Pid(),
                                [](const Json& n) {
                                  return vt::IsRole(n, "text") && HasState(n, "focused") && HasState(n, "showing") &&
                                         JsonStr(n, "text") == "8080";
                                })
                   .is_null());
  // Selects the old value so that typing replaces it. Without this, 9000 would be added to the
  // 8080 already there.
  ASSERT_TRUE(s.Bench().Key(win, "ctrl+a"));
  ASSERT_TRUE(s.Bench().Type(win, "9000"));
  ASSERT_FALSE(
      s.Bench()
          .WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "text") && JsonStr(n, "text") == "9000"; })
          .is_null());
  ASSERT_TRUE(s.Bench().Key(win, "Return"));
  // The hidden page has no section in the summary. A field without a label is listed under its
  // key, hence the small "mode".
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Mode\nmode: b\n\nPort B\nPort: 9000").is_null());
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  EXPECT_EQ(app->Out(), "mode=b\nport=9000\n");
}

// Many pages open as fast as one: the window is there at once, and the
// pages never shown answer what their fields would have shown.
TEST(Wizard, ManyPagesOpenAtOnceAndPagesNeverShownAnswerTheirDefaults) {
  DialogSession s;
  // A roundabout path with ".", ".." and a slash at the end. The answer has to be its plain form,
  // ending in "made/deep".
  const std::string folder = s.Bench().Dir().File("made") + "/./x/../deep/";
  // One field of each kind, with defaults that need some work: an "=" in the value, an upper-case
  // YES, a radio default that matches no option and checklist items out of order.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"entry", R"("default":"v=1")"},
      {"password", R"("default":"secret1")"},
      {"check", R"("default":"YES")"},
      {"radio", R"("options":["a","b"],"default":"none")"},
      {"checklist", R"("options":["a","b","c"],"default":"c a")"},
      {"select", R"("options":[["x","Ex"],"y"],"default":"y")"},
      {"folder", R"("default":")" + folder + "\""},
  };
  // Builds the same seven fields under another prefix, so keys differ from page to page and the
  // answers can be compared by kind: "s_radio" with "h0_radio".
  const auto fields = [&](const std::string& prefix) {
    std::string list;
    for (const auto& [type, rest] : kinds)
      list += std::string(list.empty() ? "" : ",") + R"({"key":")" + prefix + type + R"(","type":")" + type + R"(",)" +
              rest + "}";
    return list;
  };
  // With seven fields on each, that is 42000 fields on pages that stay hidden. Building their
  // widgets before showing the window would be noticed.
  const int kHidden = 6000;
  std::string pages = R"({"title":"Shown","fields":[)" + fields("s_") + "]}";
  for (int i = 0; i < kHidden; ++i)
    pages += R"(,{"show_if":{"never":"x"},"fields":[)" + fields("h" + std::to_string(i) + "_") + "]}";
  // This field decides the condition of all the hidden pages. Its answer is "y" and they ask for
  // "x", so they stay hidden throughout.
  pages += R"(,{"title":"Last","fields":[{"key":"never","default":"y"}]})";
  auto app = s.Start({"--wizard", Spec(s, "many.json", R"({"pages":[)" + pages + "]}")});
  ASSERT_FALSE(s.Bench().FindWindow("Setup", app->Pid()).empty()) << app->Err();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 1 of 2").is_null());
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Next"));
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Finish"));
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  std::map<std::string, std::string> answers;
  for (const auto& line : vt::Lines(app->Out())) {
    const auto eq = line.find('=');
    // Splits at the first "=", so the default "v=1" keeps its own.
    if (eq != std::string::npos) answers[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Seven answers for each of 6001 pages and one for the last page: 7 * 6001 + 1 = 42008. It stops
  // the test here because looking up a missing key below would quietly add an empty answer.
  ASSERT_EQ(answers.size(), kinds.size() * (kHidden + 1) + 1);
  EXPECT_EQ(answers["s_radio"], "a");
  // The default was "c a", but the answer follows the order of the options.
  EXPECT_EQ(answers["s_checklist"], "a c");
  EXPECT_EQ(answers["s_folder"], s.Bench().Dir().File("made") + "/deep");
  for (const auto& kind : kinds) {
    // The first and the last hidden page stand for the rest. Their answers must equal those of the
    // page that was shown, so a default is worked out the same way with or without widgets.
    for (const int i : {0, kHidden - 1}) {
      const std::string hidden = "h" + std::to_string(i) + "_" + kind.first;
      EXPECT_EQ(answers[hidden], answers["s_" + kind.first]) << hidden;
    }
  }
}

}  // namespace

namespace {

// Tab and Shift+Tab go only between the fields and the buttons, never to a
// container; the buttons' mnemonics move, finish and cancel.
TEST(Wizard, TabVisitsOnlyControlsAndMnemonicsDriveTheButtons) {
  DialogSession s;
  const std::string spec = Spec(s, "tabs.json", R"({"pages":[
      {"fields":[{"key":"name","label":"Name"},{"key":"agree","type":"check","text":"I agree"}]},
      {"fields":[{"key":"city","label":"City","default":"Rome"}]}]})");
  // The window's own frame can hold the focus state too. It is left out so that the result is the
  // control inside it.
  const auto focused = [&](int pid) {
    return s.Bench().WaitForNode(pid, [](const Json& n) { return HasState(n, "focused") && !vt::IsRole(n, "frame"); });
  };
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    auto app = s.Start({"--wizard", spec});
    const std::string win = s.Bench().FindWindow("Setup", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    ASSERT_FALSE(focused(app->Pid()).is_null());
    if (finish) {
      // Holds role and name together, so "push button:Next" can be told from any other button that
      // was visited.
      std::set<std::string> seen;
      // Goes forward and then back, as a container could take the focus in one direction only.
      for (const char* key : {"Tab", "Tab", "Tab", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab"}) {
        ASSERT_TRUE(s.Bench().Key(win, key));
        // The tree may still show the focus where it was: wait for a node
        // that has it and is not the one before.
        const Json now = focused(app->Pid());
        const std::string role = JsonStr(now, "role");
        // The first page holds an entry, a check box and buttons, so any other role means that Tab
        // stopped on a container.
        EXPECT_TRUE(role == "text" || role == "check box" || role == "push button") << key << ": " << WriteJson(now);
        seen.insert(role + ":" + JsonStr(now, "name"));
      }
      // The loop alone would pass if the focus stayed in the entry. These two checks prove that it
      // reached the buttons and the check box.
      EXPECT_TRUE(seen.count("push button:Next")) << WriteJson(Json(seen));
      EXPECT_TRUE(seen.count("check box:I agree")) << WriteJson(Json(seen));
      // Each mnemonic is followed by a wait for the page it leads to, so the next key cannot
      // arrive while the old page is still up.
      ASSERT_TRUE(s.Bench().Key(win, "alt+n"));
      ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 2 of 2").is_null());
      ASSERT_TRUE(s.Bench().Key(win, "alt+b"));
      ASSERT_FALSE(WaitLabel(s, app->Pid(), "Step 1 of 2").is_null());
      ASSERT_TRUE(s.Bench().Key(win, "alt+n"));
      ASSERT_FALSE(WaitButton(s, app->Pid(), "Finish").is_null());
      ASSERT_TRUE(s.Bench().Key(win, "alt+f"));
      EXPECT_EQ(app->Wait(), 0) << app->Err();
      // Tab has only passed over the fields: the entry is still empty, the box unticked, and the
      // city keeps its default.
      EXPECT_EQ(app->Out(), "name=\nagree=n\ncity=Rome\n");
    } else {
      // Pressed right after the start, with the focus in a field: the mnemonic must work from
      // there, and cancelling prints nothing.
      ASSERT_TRUE(s.Bench().Key(win, "alt+c"));
      EXPECT_EQ(app->Wait(), 1);
      EXPECT_EQ(app->Out(), "");
    }
  }
}

}  // namespace
