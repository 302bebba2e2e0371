#include "common/resolve_symbol.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ResolveSymbol, FindsAnEntryPoint) {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY);
  ASSERT_NE(libc, nullptr);
  size_t (*length)(const char*) = nullptr;
  ResolveSymbol(libc, "libc.so.6", "strlen", length, "prog");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(ResolveSymbolDeathTest, MissingEntryPointEndsWithThreeAndNamesIt) {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY);
  ASSERT_NE(libc, nullptr);
  struct Case {
    const char* program;
    const char* symbol;
    const char* message;
  } cases[] = {
      {"vldialog", "gtk_main", "^vldialog: missing symbol gtk_main in libc.so.6\n$"},
      {"velmora_shell", "webkit_web_view_new", "^velmora_shell: missing symbol webkit_web_view_new in libc.so.6\n$"},
  };
  for (const auto& c : cases) {
    void (*entry)() = nullptr;
    EXPECT_EXIT(ResolveSymbol(libc, "libc.so.6", c.symbol, entry, c.program), ::testing::ExitedWithCode(3), c.message);
  }
}

}  // namespace
