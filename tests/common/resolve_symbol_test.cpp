/*
 * Checks the two ways of looking up a library function: ResolveSymbol ends the process when the
 * name is missing, while BindSymbol returns false, nulls the pointer and can collect the missing
 * names in a text.
 */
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

TEST(BindSymbol, OptionalEntriesAreNullAndMissingOnesNamed) {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY);
  ASSERT_NE(libc, nullptr);
  struct TCase {
    void* handle;
    const char* symbol;
    bool found;
  } cases[] = {
      {libc, "strlen", true},
      {libc, "gtk_main", false},
      {nullptr, "strlen", false},  // a library that did not open finds nothing
  };
  std::string missing;
  for (const auto& c : cases) {
    // Starts out non-null, so a null afterwards shows that BindSymbol cleared it and did not
    // merely leave it alone.
    size_t (*entry)(const char*) = reinterpret_cast<size_t (*)(const char*)>(&std::strlen);
    EXPECT_EQ(BindSymbol(c.handle, c.symbol, entry), c.found) << c.symbol;
    EXPECT_EQ(entry != nullptr, c.found) << c.symbol;
    EXPECT_EQ(BindSymbol(c.handle, c.symbol, entry, missing), c.found) << c.symbol;
  }
  // The text grows across calls, one line per missing name. The second line comes from the null
  // handle, not from libc, which does have strlen.
  EXPECT_EQ(missing, "missing symbol gtk_main\nmissing symbol strlen\n");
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
    // The call ends its process, so the test framework runs it in a child and matches the exit
    // code and the standard error text there.
    EXPECT_EXIT(ResolveSymbol(libc, "libc.so.6", c.symbol, entry, c.program), ::testing::ExitedWithCode(3), c.message);
  }
}

}  // namespace
