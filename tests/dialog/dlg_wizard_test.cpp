/*
 * Checks the wizard's logic without opening a window, from validating a spec to writing the
 * answers to disk. Most tests walk a table of literal inputs with exact expected results and
 * stream the input on failure, so that a failing row names itself. Where a function returns a
 * message, an empty string means there is nothing to complain about. The tests share no state and
 * can run in any order; the summary and message tests share one small field builder, and the last
 * test works in its own temporary directory.
 */
#include "dlg_wizard_spec.hpp"

#include "support/test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

namespace {

// Messages count pages and fields from 1, while a page without an id gets one from its index
// counted from 0. So the 3 in [{}, 3] is page 2, yet the first {} is already "p0" and collides
// with a second page that claims that id. Notes may repeat because they carry no key.
TEST(CheckWizardSpec, RefusesWhatCannotBeBuiltNamingThePlace) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {R"({"pages":[{}]})", ""},
      {R"({"title":"x"})", "spec has no \"pages\""},
      {R"([1])", "spec has no \"pages\""},
      {R"({"pages":{}})", "spec \"pages\" is not an array"},
      {R"({"pages":[]})", "spec \"pages\" is empty"},
      {R"({"pages":[{}, 3]})", "spec page 2 is not an object"},
      {R"({"pages":[{"id":"a"},{"id":"a"}]})", "spec has two pages with the id \"a\""},
      {R"({"pages":[{},{"id":"p0"}]})", "spec has two pages with the id \"p0\""},
      {R"({"pages":[{"id":"one","fields":[{"key":"k"},"x"]}]})", "spec page \"one\": field 2 is not an object"},
      {R"({"pages":[{"fields":[{"key":"k"}]},{"fields":[{"key":"k"}]}]})", ""},  // one question on two pages
      {R"({"pages":[{"fields":[{"type":"note"},{"type":"note"}]}]})", ""},
      {R"({"width":199,"pages":[{}]})", "spec \"width\" must be a number from 200 to 8192"},
      {R"({"height":"600","pages":[{}]})", "spec \"height\" must be a number from 200 to 8192"},
      {R"({"width":8192,"height":200,"pages":[{}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckWizardSpec(ParseJson(c.spec)), c.message) << c.spec;
}

TEST(PrefilledDefault, FirstLineWithTheKeyInAnyCaseGivesAllAfterItsFirstEqualsSign) {
  // The search passes "no equals", which has no separator, and OTHER, then stops at NAME=a=b. Only
  // the first equals sign splits the line, so the value keeps its own one, and name=second is
  // never used.
  const std::vector<std::string> lines{"no equals", "OTHER=1", "NAME=a=b", "name=second"};
  EXPECT_EQ(PrefilledDefault(lines, "name", "d"), "a=b");
  EXPECT_EQ(PrefilledDefault(lines, "missing", "d"), "d");
  EXPECT_EQ(PrefilledDefault(std::nullopt, "name", "d"), "d");
}

TEST(ReadOptions, SingleValuesPairsAndNonTextElements) {
  TField f;
  // Six elements give five options, because the empty array is dropped. Values and labels must
  // stay parallel: a lone value serves as its own label, numbers and booleans become text, and the
  // "x" after the pair [4,true] is ignored.
  ReadOptions(ParseJson(R"({"options":["a",["b","Bee"],["c"],[],3,[4,true,"x"]]})"), f);
  EXPECT_EQ(f.OptionValues, (std::vector<std::string>{"a", "b", "c", "3", "4"}));
  EXPECT_EQ(f.OptionLabels, (std::vector<std::string>{"a", "Bee", "c", "3", "true"}));
}

// Relative paths are resolved against the second argument, so "../up" under /cwd becomes /up. A
// ".." at the root stays at the root, and the root keeps its only slash although trailing slashes
// are removed elsewhere.
TEST(FolderPath, AbsoluteWithoutDotsOrDoubledAndTrailingSlashes) {
  struct Case {
    const char* path;
    const char* out;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/./x/../b", "/a/b"}, {"/../a", "/a"}, {"rel/./d", "/cwd/rel/d"},
      {"../up", "/up"}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderPath(c.path, "/cwd"), c.out) << c.path;
}

// The default is a list of words separated by spaces, so "ab" does not tick "a". The word "all"
// ticks any value, but only in lower case.
TEST(ChecklistDefault, AllOrWholeWords) {
  EXPECT_TRUE(ChecklistDefaultTicks("all", "x"));
  EXPECT_TRUE(ChecklistDefaultTicks("a c", "c"));
  EXPECT_FALSE(ChecklistDefaultTicks("a c", "b"));
  EXPECT_FALSE(ChecklistDefaultTicks("ab", "a"));
  EXPECT_FALSE(ChecklistDefaultTicks("ALL", "a"));
}

TEST(ConditionHolds, EveryMemberMatchesItsValueOrAnyArrayElement) {
  const std::map<std::string, std::string> values{{"mode", "full"}, {"n", "3"}, {"agree", "y"}};
  // An unknown key reads as an empty string, which is why {"nobody":""} holds and {"nobody":"x"}
  // does not. Values are compared as text, so the JSON number 3 matches the answer "3".
  const TValueOf value_of = [&](const std::string& k) {
    const auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  struct Case {
    const char* condition;
    bool holds;
  } cases[] = {
      {R"({})", true},
      {R"({"mode":"full"})", true},
      {R"({"mode":"Full"})", false},
      {R"({"mode":["min","full"]})", true},
      {R"({"mode":["min"]})", false},
      {R"({"n":3})", true},
      {R"({"n":[1,3]})", true},
      {R"({"mode":"full","agree":"n"})", false},
      {R"({"nobody":""})", true},
      {R"({"nobody":"x"})", false},
  };
  for (const auto& c : cases) {
    const Json cond = ParseJson(c.condition);
    EXPECT_EQ(ConditionHolds(&cond, value_of), c.holds) << c.condition;
  }
  EXPECT_TRUE(ConditionHolds(nullptr, value_of));
}

// The fixed SummaryName is what the line break messages in the FieldMessage test begin with.
TField Field(const std::string& type, std::vector<std::string> values = {}, std::vector<std::string> labels = {}) {
  TField f;
  f.Type = type;
  f.SummaryName = "Name";
  f.OptionValues = std::move(values);
  f.OptionLabels = std::move(labels);
  return f;
}

// Ticked labels come in the order of the options, not of the value: "c b" shows "Bb, Cc". A value
// without an option is shown as it is. Password bullets stop at eight, so 20 characters do not
// reveal their number, and are counted in characters: three umlauts, six bytes, give three.
TEST(SummaryValue, ByTypeWithLabelsCutAtCharacters) {
  // The cut falls inside the two-byte character, which must go as a whole or the result would be
  // invalid UTF-8. That leaves 56 letters and the three-byte ellipsis, 59 bytes, while the 60
  // bytes tested last pass uncut.
  const std::string long80 = std::string(56, 'a') + "\u00E4" + std::string(22, 'b');  // 80 bytes, ä at 56-57
  const TField radio = Field("radio", {"x", "y", "z"}, {"Ex \u2014 the first", long80, "Zed"});
  const TField list = Field("checklist", {"a", "b", "c"}, {"Aa", "Bb \u2014 more", "Cc"});
  struct Case {
    TField field;
    std::string value, shown;
  } cases[] = {
      {radio, "x", "Ex"},
      {radio, "y", std::string(56, 'a') + "\u2026"},
      {radio, "q", "q"},
      {list, "c b", "Bb, Cc"},
      {list, "", "\u2014"},
      {Field("password"), std::string(20, 'p'), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
      {Field("password"), "\u00E4\u00F6\u00FC", "\u2022\u2022\u2022"},
      {Field("check"), "y", "yes"},
      {Field("check"), "n", "no"},
      {Field("entry"), "Ann", "Ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryValue(c.field, c.value), c.shown) << c.value;
  EXPECT_EQ(ShortLabel(std::string(60, 'x')), std::string(60, 'x'));
}

// Six umlauts are 12 bytes and pass; three are 6 bytes and fail, so a byte count would be wrong
// here. An empty password is not too short. Line breaks are refused because the answers are
// written as one key=value line each.
TEST(FieldMessage, PasswordLengthInCharactersConfirmAndLineBreaks) {
  TField confirm = Field("password");
  confirm.ConfirmOf = "pw";
  struct Case {
    TField field;
    std::string value, confirm_value, message;
  } cases[] = {
      {Field("password"), "12345", "", "Password: at least 6 characters."},
      {Field("password"), "", "", ""},
      {Field("password"), "\u00E4\u00F6\u00FC\u00E4\u00F6\u00FC", "", ""},
      {Field("password"), "\u00E4\u00F6\u00FC", "", "Password: at least 6 characters."},
      {confirm, "secret1", "secret2", "The two passwords differ."},
      {confirm, "secret1", "secret1", ""},
      {Field("entry"), "a\nb", "", "Name: a line break cannot be part of the value."},
      {Field("entry"), "a\rb", "", "Name: a line break cannot be part of the value."},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldMessage(c.field, c.value, c.confirm_value), c.message) << c.value;
}

TEST(AnswerText, FieldsInOrderWithoutConfirmsAndNotes) {
  std::vector<TField> fields(5);
  fields[0].Key = "name";
  fields[0].Type = "entry";
  fields[1].Key = "pw2";
  fields[1].Type = "password";
  fields[1].ConfirmOf = "name";
  fields[2].Key = "n";
  fields[2].Type = "note";
  fields[3].Key = "agree";
  fields[3].Type = "check";
  fields[4].Key = "name";  // the same question on another page: one answer
  fields[4].Type = "entry";
  // Gives "y" for the confirm field and the note as well, so their absence from the result comes
  // from the fields themselves and not from an empty value.
  const auto value_of = [](const std::string& k) { return k == "name" ? std::string("Ann") : std::string("y"); };
  EXPECT_EQ(AnswerText(fields, value_of), "name=Ann\nagree=y\n");
}

TEST(WriteAnswersFile, ReplacesWithModeSixHundredAndLeavesLinksAlone) {
  vt::TempDir dir;
  // The old file is opened to other users first, so the 0600 found below can only come from the
  // write.
  const std::string out = dir.Write("out", "old");
  ::chmod(out.c_str(), 0644);
  EXPECT_EQ(WriteAnswersFile(out, "a=1\n"), "");
  EXPECT_EQ(vt::ReadAll(out), "a=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string target = dir.Write("target", "keep");
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link itself gives way to a new file: its former target still reads "keep", and the new
  // text is found under the link's name.
  EXPECT_EQ(WriteAnswersFile(link, "b=2\n"), "");
  EXPECT_EQ(vt::ReadAll(target), "keep");
  EXPECT_EQ(vt::ReadAll(link), "b=2\n");
  EXPECT_NE(WriteAnswersFile(dir.File("none/out"), "x"), "");
}

}  // namespace
