// The desktop services of the bridge: native file picking, notifications
// through libnotify (bound on first use), presenting the main window,
// dropped files, the system figures, clipboard files and the dark
// preference. Called through the bridge's command table and by ShellMain on the GTK main
// loop; the pure parts (figures, clipboard lines, numbers) take their inputs
// as arguments for the tests.
#pragma once

#include "shell_reply.hpp"

#include "common/json_io.hpp"

#include <cstdint>
#include <string>
#include <vector>

void PickFiles(const TShellMessage& message);
void HandleNotify(const TShellMessage& message);
// libnotify bound once per process; later calls return the first result.
bool BindLibnotify();
void PresentMainWindowAt(uint32_t time_stamp);
void PresentMainWindow();
void AnswerSetDark(const TShellMessage& message);
void AnswerSysinfo(const TShellMessage& message);
void AnswerClipboardFiles(const TShellMessage& message);
void ConnectDropTarget();

// The first run of decimal digits in the text; 0 when there is none.
int64_t ParseLeadingInt(const std::string& text);

// CPU, memory and GPU figures read below `root` ("" for the real /proc and
// /sys); keeps the CPU sample between calls.
class TSysinfoSampler {
 public:
  Json Sample(const std::string& root = "");

 private:
  int64_t idle_ = 0;
  int64_t total_ = 0;
};

// The local paths named by file:// lines of a text/uri-list that exist.
std::vector<std::string> ClipboardPaths(const std::string& uri_list);
std::vector<std::string> ClipboardFiles();

bool DetectSystemDark();
void SetPreferDark(bool on);
