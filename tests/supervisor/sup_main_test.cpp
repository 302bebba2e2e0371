/*
 * Checks that CommaText joins entries with commas and quotes only those holding a blank, comma,
 * quote or tab, doubling inner quotes.
 */
#include "sup_main.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommaText, QuotesOnlyEntriesThatNeedIt) {
  struct Case {
    TStringList list;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"db"}, "db"},
      {{"db", "cache"}, "db,cache"},
      {{"my db", "a,b", "say \"hi\"", "tab\there"}, "\"my db\",\"a,b\",\"say \"\"hi\"\"\",\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommaText(c.list), c.text) << c.text;
}

}  // namespace
