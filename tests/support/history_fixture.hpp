// Test base for the chat index and the renderers: a temporary folder with
// the chat folder D/p, the index switched on, and its state reset around
// every test.
#pragma once

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_chatindex.hpp"

#include <gtest/gtest.h>

namespace vt {

class IndexedChatTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv index_on{"HISTORY_CLI_NO_INDEX", std::nullopt};
  std::string chat = dir.File("D/p/c.json");
  void SetUp() override {
    dir.Write("D/p/.keep", "");
    ResetIndexState();
  }
  void TearDown() override { ResetIndexState(); }
};

}  // namespace vt
