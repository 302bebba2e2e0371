/*
 * Checks how a stored chat becomes text or a message list for a following request, along two
 * routes. The Render functions take exchange ids and use rows put into the index by AddIndexRow.
 * The Lenient functions scan the chat's JSON file directly and take the number of recent turns to
 * keep. The fixture supplies the temporary folder and the chat path, and the lenient cases rewrite
 * the file at that path between reads.
 */
#include "tools/vlm_transcript.hpp"

#include "common/json_io.hpp"
#include "support/history_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_chatindex.hpp"

#include <gtest/gtest.h>

namespace {

using Transcript = vt::IndexedChatTest;

TEST_F(Transcript, InlineClipsAndLabels) {
  // The final line feed of the row is dropped before the separating blank line is added; otherwise
  // three line feeds would stand before #4.
  AddIndexRow(chat, 3, "user", "", "T", "first\nline\n");
  // Longer than the inline limit, so 1500 characters remain and the marker follows.
  AddIndexRow(chat, 4, "agent", "claude", "T", std::string(2000, 'x'));
  const std::string text = RenderTranscript(chat, {3, 4});
  EXPECT_EQ(text.rfind("[Transcript of THIS chat so far", 0), 0u);
  EXPECT_NE(text.find("#3 User: first\nline\n\n#4 Claude: " + std::string(1500, 'x') +
                      "... [truncated]\n\n[End of transcript. The new user message follows.]\n\n"),
            std::string::npos);
  EXPECT_EQ(RenderTranscript(chat, {}), "");
  // An id without a row still gives the header and the end line with nothing between them, unlike
  // an empty id list, which gives no text.
  const std::string none = RenderTranscript(chat, {99});
  EXPECT_EQ(none.substr(none.find("\n") + 1), "[End of transcript. The new user message follows.]\n\n");
}

TEST_F(Transcript, SpeakerLabels) {
  // The user role wins over any agent name. Other roles show the agent name with its first letter
  // raised, and 7up passes unchanged because it starts with a digit.
  const std::pair<TRow, std::string> cases[] = {
      {{1, "user", "claude", "", ""}, "User"}, {{2, "agent", "", "", ""}, "Agent"},
      {{2, "agent", "7up", "", ""}, "7up"},    {{2, "x", "gemini", "", ""}, "Gemini"},
      {{2, "agent", "Opus", "", ""}, "Opus"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(SpeakerLabel(row), want);
  // A name starting with a non-ASCII byte is refused instead of being shown without a capital.
  EXPECT_THROW(SpeakerLabel({2, "agent", "\xC3\x89mile", "", ""}), EHistRefuse);
}

TEST_F(Transcript, PointerSplitsRecentAndOlder) {
  for (int id = 1; id <= 10; ++id) AddIndexRow(chat, id, id % 2 ? "user" : "agent", "", "T", "t");
  // The ids come unsorted. The two highest, 9 and 10, are written out in order, while 3 and 4 are
  // only named beside the file path; taking the last two as given would have picked 10 and 4.
  const std::string text = RenderPointer(chat, {9, 3, 10, 4});
  EXPECT_NE(text.find("#9 User: t\n\n#10 Agent: t\n\n[End"), std::string::npos);
  EXPECT_EQ(text.find("#3 "), std::string::npos);
  EXPECT_NE(text.find("exchange ids 3,4. The full transcript is the JSON file " + chat + " --"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\n]\n\n");
  // With nothing older to point to, the result is the plain transcript.
  EXPECT_EQ(RenderPointer(chat, {9}), RenderTranscript(chat, {9}));
  EXPECT_EQ(RenderPointer(chat, {}), "");
}

TEST_F(Transcript, MessagesSkipEmptyRows) {
  // JSON does not require 0x7F to be escaped, but the output escapes it like the control character
  // after it.
  AddIndexRow(chat, 1, "user", "", "T", "q \"1\"\x7F\x0B");
  AddIndexRow(chat, 2, "agent", "claude", "T", "");
  // The row holds a backslash and an n as two characters; they come out as the JSON escape for a
  // line feed, not as an escaped backslash.
  AddIndexRow(chat, 3, "agent", "claude", "T", "a\\nb");
  EXPECT_EQ(RenderMessages(chat, {1, 2, 3}),
            "[{\"role\":\"user\",\"content\":\"q \\\"1\\\"\\u007f\\u000b\"},"
            "{\"role\":\"assistant\",\"content\":\"a\\nb\"}]\n");
  EXPECT_EQ(RenderMessages(chat, {}), "[]\n");
  // Ids that match no row give an empty string, whereas an empty id list gives an empty array.
  EXPECT_EQ(RenderMessages(chat, {50, 51}), "");
  EXPECT_TRUE(ParseJson(RenderMessages(chat, {1, 3})).is_array());
}

// ---- lenient readers

std::string PrettyChat(const std::vector<std::string>& turns, const std::string& indent = "    ") {
  // The braces of a turn stand alone on their lines at the given indent, because LenientTranscript
  // depends on that layout to find turns.
  std::string out = "{\n  \"exchanges\": [\n";
  for (size_t i = 0; i < turns.size(); ++i) {
    out += indent + "{\n" + turns[i] + "\n" + indent + "}" + (i + 1 < turns.size() ? "," : "") + "\n";
  }
  return out + "  ]\n}\n";
}

// The text is inserted as it stands, so callers pass it already escaped for JSON. The model line
// is a whole member, which allows null as well as a string.
std::string Turn(const std::string& role, const std::string& text, const std::string& agent = "",
                 const std::string& model_line = "") {
  std::string out = "      \"role\": \"" + role + "\",\n";
  if (!agent.empty()) out += "      \"agent\": \"" + agent + "\",\n";
  if (!model_line.empty()) out += "      " + model_line + ",\n";
  return out + "      \"text\": \"" + text + "\"";
}

TEST_F(Transcript, LenientTranscriptLabelsAndIndent) {
  const std::vector<std::string> turns = {Turn("user", "hi\\nthere"), Turn("agent", "r1", "claude", "\"model\": null"),
                                          Turn("user", "again"),
                                          Turn("agent", "r2 \\\"q\\\"", "claude", "\"model\": \"m1\"")};
  // An escaped line feed turns into a space while escaped quotes stay as written, and a null model
  // adds nothing to the label.
  const std::string text = LenientTranscript(dir.Write("D/p/c.json", PrettyChat(turns)), 6);
  EXPECT_NE(text.find("session.]\nUser: hi there\n\nClaude: r1\n\nUser: again\n\n"
                      "Claude (m1): r2 \\\"q\\\"\n\n[End of"),
            std::string::npos)
      << text;
  // One turn is a user message together with the answer to it, so a count of 1 keeps two entries.
  EXPECT_NE(LenientTranscript(chat, 1).find("]\nUser: again\n\nClaude (m1)"), std::string::npos);
  // With the braces indented by eight spaces no turn is recognised, and the result is empty rather
  // than an error.
  EXPECT_EQ(LenientTranscript(dir.Write("D/p/c.json", PrettyChat(turns, "        ")), 6), "");
  EXPECT_EQ(LenientTranscript(dir.File("D/p/missing.json"), 6), "");
  // The byte 0xFF cannot occur in UTF-8. Such a file is refused with an exception, while a missing
  // one just gives empty text.
  dir.Write("D/p/c.json", "\xFF");
  EXPECT_THROW(LenientTranscript(chat, 6), EHistRefuse);
}

TEST_F(Transcript, LenientMessagesLastTurns) {
  // All on one line, since LenientMessages does not need the line layout that LenientTranscript
  // does.
  std::string text = "{\"exchanges\":[";
  for (int i = 1; i <= 6; ++i) {
    text += std::string(i > 1 ? "," : "") + "{\"role\": \"" + (i % 2 ? "user" : "agent") + "\", \"text\": \"t" +
            std::to_string(i) + "\\tx\"}";
  }
  // This last text is blank once its escape is decoded, so it is dropped and uses up no turn: a
  // count of 2 still gives t3 to t6.
  text += ",{\"role\":\"user\",\"text\":\" \\n \"}]}";
  dir.Write("D/p/c.json", text);
  EXPECT_EQ(LenientMessages(chat, 2),
            "[{\"role\": \"user\", \"content\": \"t3\\tx\"}, {\"role\": \"assistant\", "
            "\"content\": \"t4\\tx\"}, {\"role\": \"user\", \"content\": \"t5\\tx\"}, "
            "{\"role\": \"assistant\", \"content\": \"t6\\tx\"}]\n");
  EXPECT_EQ(LenientMessages(dir.File("D/p/none.json"), 2), "[]\n");
}

TEST_F(Transcript, LenientMessagesStringEnds) {
  // A quote ends the text when a comma or closing brace follows, with blanks allowed between, even
  // if a backslash stands before it. So the first text ends at its backslash, which is written out
  // doubled. The inner quotes around hi are followed by neither and stay part of the text. An
  // empty role or a text that is not a string gives no message.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"role\":\"user\",\"text\":\"a\\\", \"b\": 1\"}", "a\\\\"},
      {"{\"role\":\"user\",\"text\":\"say \\\"hi\\\" now\"}", "say \\\"hi\\\" now"},
      {"{\"role\":\"user\",\"text\":\"x\" , }", "x"},
      {"{\"role\":\"\",\"text\":\"x\"}", ""},
      {"{\"role\":\"user\",\"text\": 5}", ""},
  };
  for (const auto& [file, content] : cases) {
    dir.Write("D/p/c.json", file);
    const std::string want = content.empty() ? "[]\n" : "[{\"role\": \"user\", \"content\": \"" + content + "\"}]\n";
    EXPECT_EQ(LenientMessages(chat, 6), want) << file;
  }
}

TEST_F(Transcript, LenientMessagesSizeLimit) {
  const std::string head = "{\"exchanges\":[{\"role\":\"user\",\"text\":\"x\"}]}";
  // Trailing blanks bring the file to exactly the limit, which is still read; the second file is
  // one byte longer and is refused.
  dir.Write("D/p/c.json", head + std::string(kLenientMessagesLimit - head.size(), ' '));
  EXPECT_EQ(LenientMessages(chat, 6), "[{\"role\": \"user\", \"content\": \"x\"}]\n");
  dir.Write("D/p/c.json", head + std::string(kLenientMessagesLimit - head.size() + 1, ' '));
  // Caught by hand because the wording is checked too; ADD_FAILURE is reached only if nothing was
  // thrown.
  try {
    LenientMessages(chat, 6);
    ADD_FAILURE();
  } catch (const EHistRefuse& e) {
    EXPECT_STREQ(e.what(), "chat file too large for the lenient reader");
  }
}

TEST_F(Transcript, HostileFilesStayLinear) {
  // Each would make a naive rescan quadratic: roles without texts, texts
  // without string ends, quotes that never end a string.
  const std::string units[] = {"\"role\":\"u\",", "\"role\":\"u\",\"text\":\"", "\"text\": \"a\" x "};
  for (const std::string& unit : units) {
    std::string text;
    while (text.size() + unit.size() < kLenientMessagesLimit) text += unit;
    // The text stays below the size limit, so the reader has to scan it and cannot refuse it for
    // its length.
    dir.Write("D/p/c.json", text);
    // No time is measured; a quadratic scan would show up as a very slow test. The checks ask just
    // for a well-formed array and no exception.
    EXPECT_TRUE(ParseJson(LenientMessages(chat, 6)).is_array());
    EXPECT_NO_THROW(LenientTranscript(chat, 6));
  }
}

}  // namespace
