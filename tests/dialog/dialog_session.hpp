// vldialog on a GUI bench, with stand-in settings programs: PATH holds only
// a folder where the tests link `gsettings` and `xfconf-query` to the
// stand-in (none by default), so no real settings program answers.
#pragma once

#include "support/gui_bench.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class DialogSession {
 public:
  explicit DialogSession(std::string screen = "1280x1024x24") : bench_(std::move(screen)) {
    ::mkdir(Standin("").c_str(), 0755);
    ::mkdir(Standin("bin").c_str(), 0755);
    NewCase();
  }

  // A fresh HOME (with .config/vldialog) and fresh stand-in answers and log
  // for the next program, on the same desktop.
  void NewCase() {
    ++case_;
    home_ = bench_.Dir().File("case" + std::to_string(case_));
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(ConfigHome().c_str(), 0700);
    ::mkdir((ConfigHome() + "/vldialog").c_str(), 0700);
    ::mkdir(Standin("").c_str(), 0755);
    ::mkdir(Standin("answers").c_str(), 0755);
  }
  std::string ConfigHome() const { return home_ + "/.config"; }

  vt::GuiBench& Bench() { return bench_; }

  // Puts the stand-in on PATH under these names.
  void InstallSettingsStandins(const std::vector<std::string>& names = {"gsettings", "xfconf-query"}) {
    for (const auto& n : names) {
      ::symlink(vt::FixturePath("dialog/settings_standin.sh").c_str(), Standin("bin/" + n).c_str());
    }
  }
  // The stand-in's answer to one command line ("gsettings get SCHEMA KEY").
  void Answer(const std::string& command_line, const std::string& text) {
    std::string key = command_line;
    for (char& c : key) {
      if (c == ' ' || c == '/') c = '_';
    }
    vt::WriteAll(Standin("answers/" + key), text);
  }
  std::vector<std::string> Calls() { return vt::Lines(vt::ReadAll(Standin("calls.log"))); }
  std::string HungPid() { return vt::ReadAll(Standin("hung.pid")); }

  std::unique_ptr<vt::GuiApp> Start(const std::vector<std::string>& args, vt::GuiAppOptions opts = {}) {
    std::vector<std::string> argv{vt::BinPath("vldialog")};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.env.emplace("PATH", Standin("bin"));
    opts.env.emplace("STANDIN_DIR", Standin(""));
    opts.env.emplace("HOME", home_);
    opts.env.emplace("XDG_CONFIG_HOME", ConfigHome());
    const char* lsan = std::getenv("LSAN_OPTIONS");
    opts.env.emplace("LSAN_OPTIONS", std::string(lsan ? lsan : "") + ":suppressions=" +
                                         vt::FixturePath("dialog/lsan.supp") + ":print_suppressions=0");
    return bench_.Start(argv, opts);
  }

  std::string ThemeFile() { return ConfigHome() + "/vldialog/theme"; }

 private:
  std::string Standin(const std::string& rel) {
    const bool shared = rel.rfind("bin", 0) == 0;  // the programs stay, answers and log do not
    return bench_.Dir().File("standin" + std::to_string(shared ? 0 : case_) + "/" + rel);
  }
  vt::GuiBench bench_;
  int case_ = 0;
  std::string home_;
};

// Waits for the label showing `text`, the button of that accessible name, or
// a focused node (not the window) that also satisfies `also`.
inline Json WaitLabel(DialogSession& s, int pid, const std::string& text) {
  return s.Bench().WaitForNode(pid,
                               [&](const Json& n) { return vt::IsRole(n, "label") && JsonStr(n, "text") == text; });
}
inline Json WaitButton(DialogSession& s, int pid, const std::string& name) {
  return s.Bench().WaitForNode(
      pid, [&](const Json& n) { return vt::IsRole(n, "push button") && JsonStr(n, "name") == name; });
}
inline Json Focused(DialogSession& s, int pid, const std::function<bool(const Json&)>& also = {}) {
  return s.Bench().WaitForNode(
      pid, [&](const Json& n) { return vt::HasState(n, "focused") && !vt::IsRole(n, "frame") && (!also || also(n)); });
}
