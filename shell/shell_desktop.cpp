/*
 * Turns messages from the page into calls to GTK, GIO, libnotify and /proc, and replies under the
 * message's id. A file choice is answered later, from the dialog's response handler; the other
 * requests are answered before their handler returns. Dropped files go the other way: two GTK
 * signals fill g_drop in either order, and the page is called once both have arrived. State kept
 * between calls sits in globals without a lock, so this code has to stay on the GTK main thread.
 */
#include "shell_desktop.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_run.hpp"
#include "shell_state.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace {

const char* const kNotify = "libnotify.so.4";
const size_t kSmallFileBytes = 1024 * 1024;

// BindLibnotify succeeds without the last three of these, so ShowNotification tests them before
// use; it calls create and show untested.
struct TNotifyApi {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_notification_new) create = nullptr;
  decltype(&::notify_notification_show) show = nullptr;
  decltype(&::notify_notification_set_urgency) set_urgency = nullptr;
  decltype(&::notify_notification_set_timeout) set_timeout = nullptr;
  decltype(&::notify_notification_add_action) add_action = nullptr;
};

TNotifyApi g_notify;
TSysinfoSampler g_sysinfo;

// The cast goes to whatever pointer type the variable has, so that declaration must match the real
// C signature; the compiler cannot check it.
template <class TEntry>
void Optional(const char* soname, const char* name, TEntry& entry) {
  entry = reinterpret_cast<TEntry>(OptionalSymbol(soname, name));
}

// A member of another type counts as missing: 1 or "true" gives def, not true.
bool BoolMember(const Json& message, const char* name, bool def) {
  const Json* member = JsonMember(message, name);
  return member && member->is_boolean() ? member->get<bool>() : def;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A small regular file as text, read without following a link or blocking
// on a FIFO; "" when it cannot be read or is larger.
std::string ReadSmallFile(const std::string& path) {
  const TSmallFile file = ReadSmallFile(path, kSmallFileBytes, ELinks::NoFollow);
  return file.ok && !file.over_limit ? file.text : "";
}

std::string FirstLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : TrimControls(lines.front());
}

int64_t WholeNumber(const std::string& text) {
  int64_t value = 0;
  return ParseDecimalTo(text, value) ? value : 0;
}

void OnNotifyAction(NotifyNotification*, char*, gpointer) { PresentMainWindow(); }

void OnNotifyClosed(NotifyNotification* notification, gpointer) { Api().g_object_unref(notification); }

// Needs BindLibnotify to have returned true. The result tells whether the notification was shown;
// an urgency other than "low" or "critical" is sent as normal.
bool ShowNotification(const std::string& title, const std::string& body, const std::string& urgency) {
  const TShellOptions& opt = Shell().Opt;
  const std::string icon = opt.Icon.empty() ? "dialog-information" : opt.Icon;
  NotifyNotification* n = g_notify.create(title.c_str(), body.c_str(), icon.c_str());
  if (!n) return false;
  if (g_notify.set_urgency)
    g_notify.set_urgency(n, urgency == "low"        ? NOTIFY_URGENCY_LOW
                            : urgency == "critical" ? NOTIFY_URGENCY_CRITICAL
                                                    : NOTIFY_URGENCY_NORMAL);
  if (g_notify.set_timeout) g_notify.set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
  if (g_notify.add_action) g_notify.add_action(n, "default", "Open Velmora", OnNotifyAction, nullptr, nullptr);
  GError* error = nullptr;
  const bool shown = g_notify.show(n, &error);
  if (error) {
    void (*free_error)(GError*) = nullptr;
    Optional("libglib-2.0.so.0", "g_error_free", free_error);
    if (free_error) free_error(error);
  }
  // Released once the server reports it closed, so its action stays usable.
  if (shown) ConnectSignal(n, "closed", OnNotifyClosed);
  else Api().g_object_unref(n);
  return shown;
}

// Answers false when GTK lacks the call, so a notification meant for an unfocused window is then
// sent rather than skipped.
bool WindowIsActive() {
  gboolean (*is_active)(GtkWindow*) = nullptr;
  Optional(kGtk, "gtk_window_is_active", is_active);
  return is_active && is_active(reinterpret_cast<GtkWindow*>(Shell().Window));
}

// WebKit asks for a drag's data as soon as it enters the view, long before
// any drop; the page hears of the files only once they are dropped, at the
// drop point.
struct TPendingDrop {
  GdkDragContext* context = nullptr;  // held while pending
  // Set even when no URI turned into a local path, so a drop with an empty list is finished and
  // cleared instead of staying pending.
  bool have_paths = false;
  std::vector<std::string> paths;
  bool dropped = false;
  int x = 0, y = 0;
};

TPendingDrop g_drop;

// Releases the pending drag and starts a new one for the given context, or none for null.
// TrackDrop calls it for a different context only; with the same one, the unref could free the
// object before it is taken again.
void ResetDrop(GdkDragContext* context) {
  if (g_drop.context) Api().g_object_unref(g_drop.context);
  g_drop = TPendingDrop{};
  // The parentheses around g_object_ref keep GLib's macro of that name from expanding, so the
  // pointer in the Api table is called.
  if (context) g_drop.context = static_cast<GdkDragContext*>((Api().g_object_ref)(context));
}

void TrackDrop(GdkDragContext* context) {
  if (g_drop.context != context) ResetDrop(context);
}

// Both handlers call this, and the one that completes the pair delivers. Paths and point are taken
// out before ResetDrop overwrites them. An empty list ends the drop without telling the page.
void DeliverDropWhenReady() {
  if (!g_drop.dropped || !g_drop.have_paths) return;
  const std::vector<std::string> paths = std::move(g_drop.paths);
  const int x = g_drop.x, y = g_drop.y;
  ResetDrop(nullptr);
  if (paths.empty()) return;
  // The JSON text doubles as a JavaScript object literal, so quotes in a file name arrive escaped;
  // the test in front lets a page without a handler ignore the drop.
  RunInView("if (window.velmoraShellDrop) window.velmoraShellDrop(" +
            WriteJson(Json{{"x", x}, {"y", y}, {"paths", paths}}) + ");");
  ShellLog("drop: " + std::to_string(paths.size()) + " path(s)");
}

void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer) {
  const TShellApi& g = Api();
  gchar** uris = g.gtk_selection_data_get_uris(data);
  if (!uris) return;
  TrackDrop(context);
  g_drop.have_paths = true;
  g_drop.paths.clear();
  for (gchar** uri = uris; *uri; ++uri) {
    gchar* path = g.g_filename_from_uri(*uri, nullptr, nullptr);
    if (!path) continue;
    g_drop.paths.emplace_back(path);
    g.g_free(path);
  }
  g.g_strfreev(uris);
  DeliverDropWhenReady();
}

// Runs before WebKit's own drop handling, which it leaves to go on.
gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer) {
  TrackDrop(context);
  g_drop.dropped = true;
  g_drop.x = x;
  g_drop.y = y;
  DeliverDropWhenReady();
  return false;
}

// Derives the load from two samples of the first line of /proc/stat, which sums all cores. If idle
// went from 800 to 860 and the total from 1000 to 1200, busy is 1 - 60/200 = 0.7 and cpu_pct is
// 70. The first call has no earlier sample, so it stores the counters and writes no cpu_pct.
void ReadCpu(const std::string& root, Json& out, int64_t& idle_before, int64_t& total_before) {
  const std::string line = FirstLine(ReadSmallFile(root + "/proc/stat"));
  if (line.empty()) return;
  std::istringstream words(line);
  std::string word;
  words >> word;
  int64_t total = 0, idle = 0;
  for (int index = 1; words >> word; ++index) {
    const int64_t n = ParseLeadingInt(word);
    total += n;
    if (index == 4) idle = n;
  }
  // Also keeps the divisor above zero when two calls fall within the same clock tick.
  if (total_before > 0 && total_before < total) {
    const double busy = 1.0 - static_cast<double>(idle - idle_before) / static_cast<double>(total - total_before);
    out["cpu_pct"] = static_cast<int64_t>(std::nearbyint(busy * 100.0));
  }
  idle_before = idle;
  total_before = total;
}

// /proc/meminfo counts in kB: a total of 16384000 with 8192000 available gives 16000 MB and 8000
// MB used. Without a usable total neither member is written.
void ReadMemory(const std::string& root, Json& out) {
  int64_t total = 0, available = 0;
  for (const std::string& line : Lines(ReadSmallFile(root + "/proc/meminfo"))) {
    if (line.rfind("MemTotal:", 0) == 0) total = ParseLeadingInt(line);
    if (line.rfind("MemAvailable:", 0) == 0) available = ParseLeadingInt(line);
  }
  if (total / 1024 <= 0) return;
  out["mem_total_mb"] = total / 1024;
  out["mem_used_mb"] = (total - available) / 1024;
}

// Takes the first of the two cards that has gpu_busy_percent and stops there, so figures of two
// cards are not mixed. The memory files count bytes: 2147483648 / 1048576 gives 2048 MB.
void ReadGpu(const std::string& root, Json& out) {
  for (const char* card : {"/sys/class/drm/card0/device", "/sys/class/drm/card1/device"}) {
    const std::string folder = root + card;
    if (!PathExists(folder + "/gpu_busy_percent", ELinks::Follow)) continue;
    if (PathExists(folder + "/mem_info_vram_used", ELinks::Follow))
      out["vram_used_mb"] = WholeNumber(FirstLine(ReadSmallFile(folder + "/mem_info_vram_used"))) / 1048576;
    if (PathExists(folder + "/mem_info_vram_total", ELinks::Follow))
      out["vram_total_mb"] = WholeNumber(FirstLine(ReadSmallFile(folder + "/mem_info_vram_total"))) / 1048576;
    const std::string busy = FirstLine(ReadSmallFile(folder + "/gpu_busy_percent"));
    if (!busy.empty()) out["gpu_pct"] = WholeNumber(busy);
    return;
  }
}

// The string setting, read in this process through GIO's GSettings (already
// loaded with GTK); nullopt when GIO lacks the calls or the schema or key is
// not installed, as on a desktop without it.
std::optional<std::string> DesktopSetting(const char* schema_id, const char* key) {
  using TSource = GSettingsSchemaSource* (*)();
  using TLookup = GSettingsSchema* (*)(GSettingsSchemaSource*, const gchar*, gboolean);
  using THasKey = gboolean (*)(GSettingsSchema*, const gchar*);
  using TNew = GSettings* (*)(GSettingsSchema*, GSettingsBackend*, const gchar*);
  using TGet = gchar* (*)(GSettings*, const gchar*);
  using TUnref = void (*)(GSettingsSchema*);
  static const char* const kGio = "libgio-2.0.so.0";
  static const auto source = reinterpret_cast<TSource>(OptionalSymbol(kGio, "g_settings_schema_source_get_default"));
  static const auto lookup = reinterpret_cast<TLookup>(OptionalSymbol(kGio, "g_settings_schema_source_lookup"));
  static const auto has_key = reinterpret_cast<THasKey>(OptionalSymbol(kGio, "g_settings_schema_has_key"));
  static const auto make = reinterpret_cast<TNew>(OptionalSymbol(kGio, "g_settings_new_full"));
  static const auto get = reinterpret_cast<TGet>(OptionalSymbol(kGio, "g_settings_get_string"));
  static const auto unref = reinterpret_cast<TUnref>(OptionalSymbol(kGio, "g_settings_schema_unref"));
  if (!source || !lookup || !has_key || !make || !get || !unref || !source()) return std::nullopt;
  // GSettings ends the process when asked for a schema or key that is not installed, so both are
  // checked before the settings object is made and read. The schema reference is ours and is
  // released below; the default source belongs to GIO.
  GSettingsSchema* schema = lookup(source(), schema_id, TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> value;
  if (has_key(schema, key)) {
    GSettings* settings = make(schema, nullptr, nullptr);
    gchar* text = get(settings, key);
    value = text ? text : "";
    Api().g_free(text);
    Api().g_object_unref(settings);
  }
  unref(schema);
  return value;
}

// With fold the value is lowered but the word is not, so pass the word in lower case:
// "Mint-Y-Dark" then matches "dark". An absent setting is no match.
bool DesktopSettingHas(const char* schema_id, const char* key, const std::string& word, bool fold) {
  const std::optional<std::string> value = DesktopSetting(schema_id, key);
  return value && (fold ? AsciiLowerCase(*value) : *value).find(word) != std::string::npos;
}

// The one open file chooser and the id its answer goes to.
struct TOpenChooser {
  GtkNativeDialog* dialog = nullptr;
  std::string id;
};
TOpenChooser g_chooser;

// Ends a choice whether it came by signal or by the blocking call in PickFiles. A response other
// than accept, such as cancel, replies with an empty list, so the page still gets its answer.
void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer) {
  const TShellApi& g = Api();
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = g.gtk_file_chooser_get_filenames(reinterpret_cast<GtkFileChooser*>(dialog));
    for (GSList* item = names; item; item = item->next) paths.emplace_back(static_cast<const char*>(item->data));
    g.g_slist_free_full(names, g.g_free);
  }
  // The slot is emptied before the reply goes out, so a request that follows finds no open
  // chooser. The unref below gives back the reference from gtk_file_chooser_native_new.
  const std::string id = std::move(g_chooser.id);
  g_chooser = {};
  g.gtk_native_dialog_destroy(dialog);
  g.g_object_unref(dialog);
  ReplyList(id, "paths", paths);
}

bool KdeSaysDark() {
  const char* home = std::getenv("HOME");
  if (!home) return false;
  for (const std::string& line : Lines(ReadSmallFile(std::string(home) + "/.config/kdeglobals")))
    if (line.rfind("ColorScheme=", 0) == 0 && AsciiLowerCase(line).find("dark") != std::string::npos) return true;
  return false;
}

}  // namespace

void PickFiles(const TShellMessage& message) {
  // g_chooser has room for one dialog and one id, so a second request is refused instead of
  // overwriting the id the first answer needs.
  if (g_chooser.dialog) return ReplyError(message.id, "a file chooser is already open");
  const TShellApi& g = Api();
  const std::string title = JsonStr(message.body, "title", "Choose a file");
  const std::string dir = JsonStr(message.body, "dir");
  GtkFileChooserNative* chooser = g.gtk_file_chooser_native_new(
      title.c_str(), reinterpret_cast<GtkWindow*>(Shell().Window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  auto* as_chooser = reinterpret_cast<GtkFileChooser*>(chooser);
  auto* dialog = reinterpret_cast<GtkNativeDialog*>(chooser);
  g.gtk_file_chooser_set_select_multiple(as_chooser, BoolMember(message.body, "multiple", false));
  if (!dir.empty() && IsFolder(dir, ELinks::Follow)) g.gtk_file_chooser_set_current_folder(as_chooser, dir.c_str());
  g_chooser = {dialog, message.id};
  // Shown without a loop of its own, so a quit or a signal is never held
  // until the user answers.
  static const auto show = reinterpret_cast<void (*)(GtkNativeDialog*)>(OptionalSymbol(kGtk, "gtk_native_dialog_show"));
  static const auto set_modal =
      reinterpret_cast<void (*)(GtkNativeDialog*, gboolean)>(OptionalSymbol(kGtk, "gtk_native_dialog_set_modal"));
  if (!show || !set_modal) return OnChooserResponse(dialog, g.gtk_native_dialog_run(dialog), nullptr);
  set_modal(dialog, true);
  ConnectSignal(dialog, "response", OnChooserResponse);
  show(dialog);
}

bool BindLibnotify() {
  static const bool bound = [] {
    if (!OptionalSymbol(kNotify, "notify_init")) return false;
    Optional(kNotify, "notify_init", g_notify.init);
    Optional(kNotify, "notify_notification_new", g_notify.create);
    Optional(kNotify, "notify_notification_show", g_notify.show);
    Optional(kNotify, "notify_notification_set_urgency", g_notify.set_urgency);
    Optional(kNotify, "notify_notification_set_timeout", g_notify.set_timeout);
    Optional(kNotify, "notify_notification_add_action", g_notify.add_action);
    // notify_init has to succeed before a notification is created; the order of the tests calls it
    // once the three required pointers are known.
    return g_notify.init && g_notify.create && g_notify.show && g_notify.init("AI Velmora");
  }();
  return bound;
}

// The focus test comes first, so a skipped notification does not load libnotify. In the later
// replies, available tells whether libnotify could be bound: a missing library answers ok true
// with available false, a failed show ok false with available true.
void HandleNotify(const TShellMessage& message) {
  const std::string& id = message.id;
  const Json& body = message.body;
  if (BoolMember(body, "only_if_unfocused", false) && WindowIsActive()) {
    SendReply(Json{{"id", id}, {"ok", true}, {"available", true}, {"skipped", true}});
    return;
  }
  if (!BindLibnotify()) {
    SendReply(Json{{"id", id}, {"ok", true}, {"available", false}});
    return;
  }
  const bool shown =
      ShowNotification(JsonStr(body, "title", "AI Velmora"), JsonStr(body, "body"), JsonStr(body, "urgency", "normal"));
  SendReply(Json{{"id", id}, {"ok", shown}, {"available", true}});
}

// Restores a minimised window, shows it, then raises it. The time of the user's key press helps a
// window manager with focus-stealing prevention accept the request; 0 stands for GDK_CURRENT_TIME.
void PresentMainWindowAt(uint32_t time_stamp) {
  static void (*deiconify)(GtkWindow*) = nullptr;
  static void (*present_with_time)(GtkWindow*, guint32) = nullptr;
  static void (*present)(GtkWindow*) = nullptr;
  if (!deiconify) Optional(kGtk, "gtk_window_deiconify", deiconify);
  if (!present_with_time) Optional(kGtk, "gtk_window_present_with_time", present_with_time);
  if (!present) Optional(kGtk, "gtk_window_present", present);
  auto* window = reinterpret_cast<GtkWindow*>(Shell().Window);
  if (deiconify) deiconify(window);
  Api().gtk_widget_show_all(Shell().Window);
  if (present_with_time) present_with_time(window, time_stamp);
  else if (present) present(window);
}

void PresentMainWindow() { PresentMainWindowAt(0); }

void AnswerSetDark(const TShellMessage& message) {
  SetPreferDark(BoolMember(message.body, "on", true));
  SendReply(Json{{"id", message.id}, {"ok", true}});
}

void AnswerSysinfo(const TShellMessage& message) {
  Json reply = g_sysinfo.Sample();
  reply["id"] = message.id;
  reply["ok"] = true;
  SendReply(reply);
}

void AnswerClipboardFiles(const TShellMessage& message) { ReplyList(message.id, "paths", ClipboardFiles()); }

void ConnectDropTarget() {
  ConnectSignal(Shell().View, "drag-data-received", OnDragDataReceived);
  ConnectSignal(Shell().View, "drag-drop", OnDragDrop);
}

int64_t ParseLeadingInt(const std::string& text) {
  const size_t start = text.find_first_of("0123456789");
  if (start == std::string::npos) return 0;
  int64_t value = 0;
  for (size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // (INT64_MAX - 9) / 10 is the largest value that can take any further digit without overflow.
    // A longer number stops here and returns the digits read so far.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

Json TSysinfoSampler::Sample(const std::string& root) {
  Json out = Json::object();
  ReadCpu(root, out, idle_, total_);
  ReadMemory(root, out);
  ReadGpu(root, out);
  return out;
}

std::vector<std::string> ClipboardPaths(const std::string& uri_list) {
  std::vector<std::string> paths;
  for (const std::string& raw : Lines(uri_list)) {
    std::string line = TrimControls(raw);
    if (line.rfind("file://", 0) != 0) continue;
    std::string rest = line.substr(7);
    if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') continue;
    for (size_t at = rest.find("%20"); at != std::string::npos; at = rest.find("%20", at + 1)) rest.replace(at, 3, " ");
    if (PathExists(rest, ELinks::Follow)) paths.push_back(rest);
  }
  return paths;
}

std::vector<std::string> ClipboardFiles() {
  const std::string xclip = FindProgram({"xclip"});
  if (!xclip.empty())
    return ClipboardPaths(RunShellCapture(xclip + " -selection clipboard -t text/uri-list -o 2>/dev/null", 2000));
  const std::string wl_paste = FindProgram({"wl-paste"});
  if (!wl_paste.empty()) return ClipboardPaths(RunShellCapture(wl_paste + " --type text/uri-list 2>/dev/null", 2000));
  return {};
}

// The shell's own variable decides alone when it is "dark" or "light"; another value falls
// through. The sources after it can only say dark: a GTK_THEME without that word does not end the
// search, and light is what remains when none of them matches.
bool DetectSystemDark() {
  const char* forced = std::getenv("VELMORA_SHELL_THEME");
  const std::string theme = AsciiLowerCase(forced ? forced : "");
  if (theme == "dark") return true;
  if (theme == "light") return false;
  const char* gtk_theme = std::getenv("GTK_THEME");
  if (gtk_theme && AsciiLowerCase(gtk_theme).find("dark") != std::string::npos) return true;
  if (DesktopSettingHas("org.gnome.desktop.interface", "color-scheme", "prefer-dark", false)) return true;
  if (DesktopSettingHas("org.cinnamon.desktop.interface", "gtk-theme", "dark", true)) return true;
  if (DesktopSettingHas("org.gnome.desktop.interface", "gtk-theme", "dark", true)) return true;
  return KdeSaysDark();
}

void SetPreferDark(bool on) {
  const TShellApi& g = Api();
  g.gtk_settings_set_long_property(g.gtk_settings_get_default(), "gtk-application-prefer-dark-theme", on ? 1 : 0,
                                   "velmora_shell");
}
