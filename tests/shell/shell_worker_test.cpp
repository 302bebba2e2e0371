#include "shell_worker.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellWorkerFiles, CommandFilesRunInNumericOrder) {
  EXPECT_EQ(OrderCommandFiles({"cmd.10.json", "cmd.x.json", "cmd.2.json", "cmd.B.json", "cmd.1.json"}),
            (std::vector<std::string>{"cmd.1.json", "cmd.2.json", "cmd.10.json", "cmd.B.json", "cmd.x.json"}));
}

TEST(ShellWorkerFiles, CommandFileNames) {
  for (const char* name : {"cmd.1.json", "cmd.a.json", "cmd..json"}) EXPECT_TRUE(IsCommandFileName(name)) << name;
  for (const char* name : {"cmd.1.json.tmp", "cmd.json", "xcmd.1.json", "cmd.1.JSON", "CMD.1.json", ".cmd.1.json"})
    EXPECT_FALSE(IsCommandFileName(name)) << name;
}

TEST(ShellWorkerFiles, OnlySingleLineJsonObjectsBecomeEvents) {
  const std::pair<const char*, const char*> cases[] = {
      {"  {\"a\": 1}\t", "{\"a\": 1}"},
      {"{\"a\":\n1}", ""},
      {"{\"a\":\r1}", ""},
      {"[1]", ""},
      {"{not json}", ""},
      {"{\"a\":1} trailing", ""},
      {"", ""},
  };
  for (const auto& [text, event] : cases) EXPECT_EQ(WorkerMessageEvent(text), event) << text;
}

}  // namespace
