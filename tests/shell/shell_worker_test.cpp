/*
 * Feeds literal names and lines to the worker's helpers and compares the results: the order
 * command files run in, which names count as command files, and which lines become events.
 */
#include "shell_worker.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellWorkerFiles, CommandFilesRunInNumericOrder) {
  // Numbers are compared by value, so 2 comes before 10, where a plain text sort would put
  // cmd.10.json first. Names without a number follow.
  EXPECT_EQ(OrderCommandFiles({"cmd.10.json", "cmd.x.json", "cmd.2.json", "cmd.B.json", "cmd.1.json"}),
            (std::vector<std::string>{"cmd.1.json", "cmd.2.json", "cmd.10.json", "cmd.B.json", "cmd.x.json"}));
}

TEST(ShellWorkerFiles, CommandFileNames) {
  // The middle part may be empty: cmd..json passes, while cmd.json lacks the second dot and fails.
  for (const char* name : {"cmd.1.json", "cmd.a.json", "cmd..json"}) EXPECT_TRUE(IsCommandFileName(name)) << name;
  for (const char* name : {"cmd.1.json.tmp", "cmd.json", "xcmd.1.json", "cmd.1.JSON", "CMD.1.json", ".cmd.1.json"})
    EXPECT_FALSE(IsCommandFileName(name)) << name;
}

TEST(ShellWorkerFiles, OnlySingleLineJsonObjectsBecomeEvents) {
  const struct {
    const char* text;
    const char* event;
    const char* claimed;
  } cases[] = {
      {"  {\"a\": 1}\t", "{\"a\": 1}", ""},
      {"{\"a\":\n1}", "", ""},
      {"{\"a\":\r1}", "", ""},
      {"[1]", "", ""},
      {"{not json}", "", ""},
      {"{\"a\":1} trailing", "", ""},
      {"", "", ""},
      {"{\"t\":\"page\",\"x\":{\"t\":\"status\"}}", "{\"t\":\"page\",\"x\":{\"t\":\"status\"}}", ""},
      {"{\"t\":\"Status\"}", "{\"t\":\"Status\"}", ""},
      {"{\"t\":[\"status\"]}", "{\"t\":[\"status\"]}", ""},
      {"{\"id\":\"q1\",\"t\":\"status\"}", "", "claims the shell's own event type status"},
      {"{\"t\":\"ready\"}", "", "claims the shell's own event type ready"},
      {"{\"t\":\"overflow\"}", "", "claims the shell's own event type overflow"},
      {"{\"\\u0074\":\"loaded\"}", "", "claims the shell's own event type loaded"},
      {"{\"t\":\"page\",\"t\":\"refused\"}", "", "claims the shell's own event type refused"},
      {"{\"t\":\"dropped\",\"t\":\"page\"}", "", "claims the shell's own event type dropped"},
      {"{\"t\":\"page\",\"t\":\"other\"}", "", "gives \"t\" twice"},
  };
  for (const auto& c : cases) {
    std::string claimed;
    EXPECT_EQ(WorkerMessageEvent(c.text, &claimed), c.event) << c.text;
    EXPECT_EQ(claimed, c.claimed) << c.text;
  }
}

}  // namespace
