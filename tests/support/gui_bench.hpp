// A private desktop for GUI tests: an Xvfb display found with -displayfd (so
// parallel tests never share one), openbox as the window manager (real close
// requests), and a session bus from dbus-run-session with the accessibility
// bus it activates. Programs under test start in it with a temporary HOME and
// XDG_CONFIG_HOME; helpers find their windows by title, type, press keys,
// close them, read the accessibility tree and a pixel's colour.
//
// Everything the bench starts dies with it: children get SIGKILL when the
// test process ends, and the destructor stops them in reverse order. Every
// wait has a deadline; nothing sleeps a fixed time.
#pragma once

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"
#include "support/x_client.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// One program running on the bench, in a process group of its own. Its
// standard output and error go to files that Out() and Err() read.
class GuiApp {
 public:
  enum class TInput { kNull, kPipe, kClosed };
  enum class TOutput { kCapture, kClosed, kFull };

  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  int Pid() const { return pid_; }
  // The exit code (128+signal) once it has ended within the time.
  std::optional<int> Wait(int timeout_ms = 30000);
  bool Running();
  std::string Out() const;
  std::string Err() const;
  // Standard input as a pipe (TInput::kPipe): write on cue, close for EOF.
  bool WriteInput(const std::string& text);
  void CloseInput();
  // The file status flags of the program's standard input pipe as its
  // caller sees them (the bench keeps the read end too); -1 without a pipe.
  int InputStatusFlags() const;

 private:
  friend class GuiBench;
  GuiApp() = default;
  int pid_ = -1;
  std::optional<int> code_;
  std::string out_path_, err_path_;
  UniqueFd input_;
  UniqueFd input_read_;  // shares the open file description with the program
};

struct GuiAppOptions {
  std::map<std::string, std::string> env;  // added to or replacing the bench's
  std::vector<std::string> unset;          // removed from it (HOME, ...)
  GuiApp::TInput input = GuiApp::TInput::kNull;
  GuiApp::TOutput output = GuiApp::TOutput::kCapture;
};

struct TWindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class GuiBench {
 public:
  // Starts the display (of that screen size, WIDTHxHEIGHTxDEPTH), the window
  // manager and the session bus; a failure is a test failure (the
  // constructor throws std::runtime_error).
  explicit GuiBench(std::string screen = "1280x1024x24");
  ~GuiBench();
  GuiBench(const GuiBench&) = delete;
  GuiBench& operator=(const GuiBench&) = delete;

  const std::string& Display() const { return display_; }
  const std::string& Home() const { return home_; }
  const std::string& ConfigHome() const { return config_home_; }
  const TempDir& Dir() const { return dir_; }

  // The environment programs get: DISPLAY, the bus, HOME, XDG_CONFIG_HOME,
  // XDG_RUNTIME_DIR, PATH=/usr/bin:/bin, a memory settings backend, the
  // sanitizer options of the test; NO_AT_BRIDGE and GTK_A11Y left out.
  std::map<std::string, std::string> Environment() const;

  std::unique_ptr<GuiApp> Start(const std::vector<std::string>& argv, const GuiAppOptions& opts = {});
  // Runs a helper (xdotool, wmctrl, ...) in the bench environment. The limit
  // only bounds a hung helper: on a loaded machine a quick one can take seconds.
  RunResult Tool(const std::vector<std::string>& argv, int timeout_ms = 60000) const;

  // The windows the window manager manages, as wmctrl -l -p lists them;
  // empty when the display does not answer.
  std::vector<TXWindow> Windows() const;
  // The id of a managed window with exactly this title (optionally of that
  // process), once it exists; empty after the time.
  std::string FindWindow(const std::string& title, int pid = -1, int timeout_ms = 60000) const;
  std::optional<TWindowGeometry> Geometry(const std::string& window) const;
  bool Activate(const std::string& window) const;
  // Keyboard input to the window, which is activated first.
  bool Type(const std::string& window, const std::string& text) const;
  bool Key(const std::string& window, const std::string& keys) const;
  // A click of the first mouse button at a point of the screen.
  bool ClickAt(int x, int y) const;
  // A close request through the window manager, as the title bar's button.
  bool Close(const std::string& window) const;

  // The accessibility tree of the process, one object per node in
  // depth-first order (depth, role, name, states, text, value, extents as
  // [x, y, width, height] on the screen); empty while
  // the program is not on the accessibility bus.
  std::vector<Json> A11yNodes(int pid) const;
  // Waits until a node satisfies the predicate; the node, or null JSON.
  Json WaitForNode(int pid, const std::function<bool(const Json&)>& match, int timeout_ms = 60000) const;
  // Presses the button of that accessible name through its action.
  bool Click(int pid, const std::string& button) const;

  // The colour (0xRRGGBB) of a pixel inside the window, from its own image.
  std::optional<uint32_t> Pixel(const std::string& window, int x, int y) const;

 private:
  void StartDisplay();
  void StartWindowManager();
  void StartSessionBus();
  // One request to the accessibility reader: its exit code and output, or
  // nullopt when it did not answer in time (it is then stopped, and the next
  // request starts another).
  std::optional<std::pair<int, std::string>> Probe(const Json& request) const;
  void StopProbe() const;

  TempDir dir_;
  std::string screen_;
  std::string home_, config_home_, runtime_dir_;
  std::string display_, bus_address_;
  int xvfb_pid_ = -1, wm_pid_ = -1, bus_pid_ = -1;
  UniqueFd bus_hold_;  // the session lives until this pipe closes
  // The reader starts at the first look at a tree and serves every later
  // one: starting Python with its accessibility library for each look cost
  // more than the look itself.
  mutable std::mutex probe_mutex_;
  mutable int probe_pid_ = -1;
  mutable UniqueFd probe_;  // a socket: its standard input and output
  mutable std::string probe_pending_;
};

// Node helpers for A11yNodes results.
// Whether the node's array `member` ("states", "labelled_by") holds `text`.
bool ListHolds(const Json& node, const char* member, const std::string& text);
inline bool HasState(const Json& node, const std::string& state) { return ListHolds(node, "states", state); }
inline bool IsRole(const Json& node, const char* role) { return JsonStr(node, "role") == role; }
// The screen point in the middle of a node's extents, when it has them.
std::optional<std::pair<int, int>> Centre(const Json& node);
// 0..255 brightness of a 0xRRGGBB colour.
int Brightness(uint32_t rgb);

}  // namespace vt
