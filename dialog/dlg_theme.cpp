#include "dlg_theme.hpp"

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

const int kCaptureLimitMs = 2000;
const size_t kCaptureBytes = 64 * 1024;
const size_t kThemeFileBytes = 4096;
const size_t kKdeGlobalsBytes = 1024 * 1024;

const char* const kAppCss =
    ".vl-title { font-size: 17pt; font-weight: bold; }.vl-sub { opacity: 0.75; }.vl-h { "
    "font-weight: bold; margin-top: 6px; }.vl-err { color: #d33; }.vl-ok { color: #2a7; }entry, "
    "combobox, button { min-height: 30px; }";

GtkCssProvider* g_dark_css = nullptr;
std::string g_base_theme;  // empty until looked up

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

void RemoveAll(std::string& text, const std::string& part) {
  for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
}

void MakeFolders(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; ++at) {
    at = path.find('/', at);
    const std::string part = path.substr(0, at);
    if (!part.empty()) ::mkdir(part.c_str(), 0755);
    if (at == std::string::npos) break;
  }
}

using TCommand = std::vector<std::string>;

// One running capture: the child and the read end of its output pipe.
struct TCapture {
  pid_t pid = -1;
  UniqueFd out;
  std::string text;
  bool open = false;
  int64_t deadline = 0;
};

// The program as execvp would find it; empty when it is not installed, so
// that no child is started only to fail.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  return FindOnPath(name, path ? path : "/bin:/usr/bin");
}

TCapture StartCapture(const TCommand& command) {
  TCapture c;
  const std::string program = ProgramPath(command[0]);
  if (program.empty()) return c;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDERR_FILENO);
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out kills its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&c.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    c.pid = -1;
    return c;
  }
  c.out = std::move(read_end);
  c.open = true;
  c.deadline = MonotonicMs() + kCaptureLimitMs;
  return c;
}

// One read from a capture's output: appended up to the cap, and the end
// noted; an interrupted read takes nothing.
void ReadStep(TCapture& c) {
  char buf[4096];
  const ssize_t n = ::read(c.out.Get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    c.open = false;
  } else if (c.text.size() < kCaptureBytes) {
    c.text.append(buf, static_cast<size_t>(n));
  }
}

// Takes what a capture has already written without waiting; its answer may
// have come in time while this process was still busy loading GTK.
void ReadWhatIsThere(TCapture& c) {
  for (int reads = 0; c.open && reads < 64; ++reads) {  // a program that never stops writing is cut off
    pollfd fd{c.out.Get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return;
    ReadStep(c);
  }
}

// Reads from the captures until each has closed its output or reached its
// deadline.
void DrainCaptures(const std::vector<TCapture*>& captures) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<TCapture*> owners;
    int64_t next = 0;
    const int64_t now = MonotonicMs();
    for (TCapture* c : captures) {
      if (c->open && c->deadline <= now) ReadWhatIsThere(*c);
      if (!c->open || c->deadline <= now) continue;
      fds.push_back({c->out.Get(), POLLIN, 0});
      owners.push_back(c);
      next = next == 0 ? c->deadline : std::min(next, c->deadline);
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(next - now)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ReadStep(*owners[i]);
    }
  }
}

// The result of one capture: killed with its group when still running.
std::string FinishCapture(TCapture& c) {
  if (c.pid <= 0) return {};
  if (c.open) {
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.pid = -1;  // reaped: its number may belong to another process now
  if (c.open || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return TrimControls(c.text);
}

// Settings queries, each command run at most once per process: started
// early (before GTK starts) where the main body knows they will be needed.
std::map<TCommand, TCapture> g_queries;
std::map<TCommand, std::string> g_query_results;
// Starts the early queries: each start waits until its child runs the
// program, time the main thread spends loading GTK meanwhile. Only this
// thread touches g_queries until it is joined.
std::thread g_starter;

void StartQueries(const std::vector<TCommand>& commands) {
  for (const auto& c : commands) {
    if (!g_queries.count(c)) g_queries.emplace(c, StartCapture(c));
  }
}

void JoinStarter() {
  if (g_starter.joinable()) g_starter.join();
}

void StartQueriesAside(const std::vector<TCommand>& commands) {
  JoinStarter();
  try {
    g_starter = std::thread(StartQueries, commands);
  } catch (const std::system_error&) {
    StartQueries(commands);
  }
}

std::vector<std::string> ThemeQueries(const std::vector<TCommand>& commands) {
  JoinStarter();
  StartQueries(commands);
  std::vector<TCapture*> running;
  for (const auto& c : commands) {
    if (!g_query_results.count(c)) running.push_back(&g_queries[c]);
  }
  DrainCaptures(running);
  std::vector<std::string> outputs;
  for (const auto& c : commands) {
    if (!g_query_results.count(c)) g_query_results[c] = FinishCapture(g_queries[c]);
    outputs.push_back(g_query_results[c]);
  }
  return outputs;
}

const TCommand kColourScheme{"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"};
const TCommand kCinnamonTheme{"gsettings", "get", "org.cinnamon.desktop.interface", "gtk-theme"};
const TCommand kGnomeTheme{"gsettings", "get", "org.gnome.desktop.interface", "gtk-theme"};
const TCommand kMateTheme{"gsettings", "get", "org.mate.interface", "gtk-theme"};
const TCommand kXfceTheme{"xfconf-query", "-c", "xsettings", "-p", "/Net/ThemeName"};

bool KdeSchemeIsDark() {
  const std::string home = EnvText("HOME");
  if (home.empty()) return false;
  const auto text = ReadOptionalFile(home + "/.config/kdeglobals", kKdeGlobalsBytes);
  if (!text) return false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (line.rfind("ColorScheme=", 0) == 0 && Contains(Lower(line), "dark")) return true;
    start = end + 1;
  }
  return false;
}

std::string DarkThemeName(const std::string& base) {
  for (const std::string& name : {base + "-dark", base + "-Dark", DarkVariantName(base, 2), DarkVariantName(base, 1)}) {
    if (ThemeInstalled(name)) return name;
  }
  return "Adwaita-dark";
}

// GTK parses its whole theme again on every change of these two settings,
// even to the value they hold: a value already in place is left alone.
void SetPreferDark(GtkSettings* settings, bool dark) {
  gboolean current = FALSE;
  Gtk().g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  Gtk().gtk_settings_set_long_property(settings, "gtk-application-prefer-dark-theme", dark ? 1 : 0, "vldialog");
}

void SetThemeName(GtkSettings* settings, const std::string& name) {
  gchar* current = nullptr;
  Gtk().g_object_get(settings, "gtk-theme-name", &current, nullptr);
  const bool same = current && name == current;
  Gtk().g_free(current);
  if (!same) Gtk().gtk_settings_set_string_property(settings, "gtk-theme-name", name.c_str(), "vldialog");
}

void OnThemeToggle(GtkWidget*, gpointer) {
  Dlg().Dark = !Dlg().Dark;
  ApplyTheme();
  UpdateThemeButton();
  SaveThemeChoice();
}

}  // namespace

std::string ThemeFilePath() {
  std::string base = EnvText("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = EnvText("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/vldialog/theme";
}

bool LoadThemeChoice(bool& dark) {
  const std::string path = ThemeFilePath();
  if (path.empty()) return false;
  const auto text = ReadOptionalFile(path, kThemeFileBytes);
  if (!text || text->empty()) return false;
  dark = TrimControls(FirstLine(*text)) == "dark";
  return true;
}

void SaveThemeChoice() {
  const std::string path = ThemeFilePath();
  if (path.empty()) return;
  const std::string folder = path.substr(0, path.rfind('/'));
  MakeFolders(folder);
  std::string temp = folder + "/.theme-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.Valid()) return;
  const std::string line = Dlg().Dark ? "dark\n" : "light\n";
  const bool written =
      ::write(fd.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fchmod(fd.Get(), 0644) == 0;
  fd.Reset();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::string RunCapture(const std::string& program, const std::vector<std::string>& args) {
  TCommand command{program};
  command.insert(command.end(), args.begin(), args.end());
  TCapture capture = StartCapture(command);
  DrainCaptures({&capture});
  return FinishCapture(capture);
}

bool DetectSystemDark() {
  if (Contains(Lower(EnvText("GTK_THEME")), "dark")) return true;
  // All five at once: the theme names are needed for the theme name later anyway.
  const auto outputs = ThemeQueries({kColourScheme, kCinnamonTheme, kGnomeTheme, kMateTheme, kXfceTheme});
  if (Contains(outputs[0], "prefer-dark")) return true;
  for (size_t i = 1; i < outputs.size(); ++i) {
    if (Contains(Lower(outputs[i]), "dark")) return true;
  }
  return KdeSchemeIsDark();
}

bool ThemeInstalled(const std::string& name) {
  const std::string home = EnvText("HOME");
  std::vector<std::string> folders{"/usr/share/themes/" + name + "/gtk-3.0"};
  if (!home.empty()) {
    folders.push_back(home + "/.themes/" + name + "/gtk-3.0");
    folders.push_back(home + "/.local/share/themes/" + name + "/gtk-3.0");
  }
  return std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return IsFolder(f, ELinks::Follow); });
}

std::string DarkVariantName(const std::string& name, size_t index) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (index >= parts.size()) return name + "-Dark";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '-';
    if (i == index) out += "Dark-";
    out += parts[i];
  }
  return out;
}

std::string BaseThemeName(const std::vector<std::string>& reported) {
  std::string name;
  for (const auto& r : reported) {
    if (!r.empty()) {
      name = r;
      break;
    }
  }
  RemoveAll(name, "'");
  name = TrimControls(name);
  RemoveAll(name, "-Dark");
  RemoveAll(name, "-dark");
  return name.empty() ? "-" : name;
}

void ApplyTheme() {
  const auto& g = Gtk();
  const bool dark = Dlg().Dark;
  GtkSettings* settings = g.gtk_settings_get_default();
  SetPreferDark(settings, dark);
  GdkScreen* screen = g.gdk_screen_get_default();
  if (dark) {
    if (!g_dark_css) {
      g_dark_css = g.gtk_css_provider_new();
      g.gtk_css_provider_load_from_resource(g_dark_css, "/org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css");
    }
    g.gtk_style_context_add_provider_for_screen(screen, reinterpret_cast<GtkStyleProvider*>(g_dark_css), 800);
  } else if (g_dark_css) {
    g.gtk_style_context_remove_provider_for_screen(screen, reinterpret_cast<GtkStyleProvider*>(g_dark_css));
  }
  if (g_base_theme.empty()) {
    // The first name given decides; the other desktops are asked only when
    // the first has none (each asking is a program to start).
    std::vector<std::string> reported = ThemeQueries({kGnomeTheme});
    if (reported[0].empty()) {
      for (auto& r : ThemeQueries({kCinnamonTheme, kMateTheme, kXfceTheme})) reported.push_back(std::move(r));
    }
    g_base_theme = BaseThemeName(reported);
  }
  if (g_base_theme == "-") return;
  const std::string name = dark ? DarkThemeName(g_base_theme) : g_base_theme;
  SetThemeName(settings, name);
}

void UpdateThemeButton() {
  GtkWidget* button = Dlg().ThemeButton;
  if (!button) return;
  // The sun and moon are for the eye; a screen reader says the word.
  SetButtonLabel(button, Dlg().Dark ? "\u2600 Light" : "\u263E Dark", Dlg().Dark ? "Light" : "Dark");
}

GtkWidget* NewThemeButton() {
  const auto& g = Gtk();
  GtkWidget* button = g.gtk_button_new_with_label("");
  Dlg().ThemeButton = button;
  UpdateThemeButton();
  g.gtk_widget_set_size_request(button, 92, -1);
  g.gtk_widget_set_halign(button, GTK_ALIGN_END);
  ConnectSignal(button, "clicked", OnThemeToggle);
  return button;
}

void InstallAppCss() {
  const auto& g = Gtk();
  GtkCssProvider* css = g.gtk_css_provider_new();
  g.gtk_css_provider_load_from_data(css, kAppCss, -1, nullptr);
  g.gtk_style_context_add_provider_for_screen(g.gdk_screen_get_default(), reinterpret_cast<GtkStyleProvider*>(css),
                                              600);
}

void StartThemeQueries(int dark_override) {
  // An early exit (a missing entry point) leaves no query running.
  static const bool at_exit = std::atexit(AbandonThemeQueries) == 0;
  (void)at_exit;
  bool dark = false;
  const bool detect = dark_override < 0 && !LoadThemeChoice(dark) && !Contains(Lower(EnvText("GTK_THEME")), "dark");
  // Detection asks all of them; the theme name alone first asks one.
  std::vector<TCommand> early{kGnomeTheme};
  if (detect) early = {kColourScheme, kGnomeTheme, kCinnamonTheme, kMateTheme, kXfceTheme};
  StartQueriesAside(early);
}

void AbandonThemeQueries() {
  JoinStarter();
  for (auto& [command, capture] : g_queries) {
    if (capture.pid <= 0) continue;
    capture.open = true;  // still running as far as we care: kill it
    FinishCapture(capture);
  }
}

bool ChooseDark(int dark_override) {
  if (dark_override == 0 || dark_override == 1) return dark_override == 1;
  bool dark = false;
  if (LoadThemeChoice(dark)) return dark;
  return DetectSystemDark();
}
