// Accelerator texts: the main hotkey's lenient form (real key names from
// libX11, key codes from a stand-in keyboard) and the power hotkeys' strict one.
#include "shell_hotkeys.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Keysyms of libX11 (no display needed); every keysym has the key code
// (keysym & 0xff) + 8 except F35, which this keyboard lacks.
TKeyLookup StandInKeyboard() {
  using TStringToKeysym = unsigned long (*)(const char*);
  static const auto to_keysym =
      reinterpret_cast<TStringToKeysym>(::dlsym(::dlopen("libX11.so.6", RTLD_LAZY), "XStringToKeysym"));
  return {[](const std::string& name) -> unsigned long { return to_keysym ? to_keysym(name.c_str()) : 0; },
          [](unsigned long keysym) -> uint32_t { return keysym == 0xffe0 ? 0 : (keysym & 0xff) + 8; }};
}

uint32_t CodeOf(unsigned long keysym) { return (keysym & 0xff) + 8; }

TEST(ShellHotkeys, ParseAccelerator) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t code;
    uint32_t mask;
  };
  const Case cases[] = {
      {"Ctrl+Alt+C", true, CodeOf('c'), kControlMask | kMod1Mask},
      {"ctrl + alt + c", true, CodeOf('c'), kControlMask | kMod1Mask},
      {"control+mod1+shift+a", true, CodeOf('a'), kControlMask | kMod1Mask | kShiftMask},
      {"win+meta+mod4+super+x", true, CodeOf('x'), kMod4Mask},
      {"super+f5", true, CodeOf(0xffc2), kMod4Mask},  // found as "F5"
      {"shift+return", true, CodeOf(0xff0d), kShiftMask},
      {"ctrl+space", true, CodeOf(' '), kControlMask},
      {"a+b", true, CodeOf('b'), 0},  // the later key wins
      {"ctrl+alt+nosuchkey", false, 0, 0},
      {"ctrl+alt", false, 0, 0},
      {"ctrl++c", false, 0, 0},
      {"ctrl+f35", false, 0, 0},  // a known key this keyboard lacks
      {"", false, 0, 0},
  };
  const TKeyLookup keyboard = StandInKeyboard();
  for (const Case& c : cases) {
    uint32_t code = 99, mask = 99;
    EXPECT_EQ(ParseAccelerator(c.text, keyboard, code, mask), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(code, c.code) << c.text;
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
}

TEST(ShellHotkeys, AllowedPowerKeys) {
  const std::pair<const char*, bool> cases[] = {
      {"ctrl+alt+1", true},
      {"super+f12", true},
      {"ctrl+shift+alt+x", true},
      {"CTRL+ALT+Z", true},
      {"shift+f1", true},
      {"alt+f", true},
      {"ctrl+ctrl+9", true},
      {"a", false},
      {"ctrl+f13", false},
      {"ctrl+f0", false},
      {"ctrl+f1a", false},
      {"ctrl+fx", false},
      {"control+a", false},
      {"ctrl+space", false},
      {"ctrl+ab", false},
      {"ctrl + a", false},
      {"ctrl+alt+shift+super+a", false},
      {"ctrl+", false},
      {"+a", false},
      {"ctrl+alt+-", false},
      {"", false},
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(IsAllowedPowerKey(text), allowed) << text;
}

}  // namespace
