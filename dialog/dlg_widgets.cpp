/*
 * Builds the widgets the dialog windows share and ends the GTK main loop with an exit code when a
 * handler asks for it. GTK is reached through two tables: Gtk(), and a second one filled here on
 * first use, whose entries can be null, so an extra such as wrapping, ellipsis or an accessible
 * name is dropped where its function is absent. Texts are sized by what they hold and by the work
 * area: short ones become labels, long ones a text view in a scroller of limited height. The
 * closing handlers store the exit code first and then quit the loop, so the code that entered
 * gtk_main finds the result in Dlg() once it returns.
 */
#include "dlg_widgets.hpp"

#include "common/resolve_symbol.hpp"

#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const int kLeastWrapChars = 20;
// Past this a text is shown in a text view: a label lays out all of its text
// several times to measure it, a text view only what is in sight.
const size_t kLongTextBytes = 64 * 1024;

// Looked at without blocking, so a FIFO named as the icon never hangs the window.
bool IsExistingFile(const std::string& path) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that was opened. A
  // directory can be opened for reading too, which is why a successful open is not enough.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

void OnRevealIconPress(GtkEntry* entry, GtkEntryIconPosition, GdkEvent*, gpointer) {
  const auto& g = Gtk();
  // This is the state before the press and is passed on as the new visibility: a hidden entry
  // gives true, becomes readable and gets the conceal icon; the next press gives false and
  // reverses both.
  const bool hidden = !g.gtk_entry_get_visibility(entry);
  g.gtk_entry_set_visibility(entry, hidden);
  g.gtk_entry_set_icon_from_icon_name(entry, GTK_ENTRY_ICON_SECONDARY,
                                      hidden ? "view-conceal-symbolic" : "view-reveal-symbolic");
}

void Quit(int code) {
  // The code is stored before the loop is told to stop. gtk_main_quit only makes gtk_main return
  // later, so the rest of the calling handler still runs.
  Dlg().ExitCode = code;
  Gtk().gtk_main_quit();
}

// Calls beyond the bound table, looked up once; null when this GTK lacks one.
struct TKeyApi {
  // decltype takes just the type from the GTK header, so naming a function here does not make the
  // program link against it. Each member starts as null and is to be tested before use, unless a
  // caller has already done so.
  decltype(&::gtk_widget_set_can_default) set_can_default = nullptr;
  decltype(&::gtk_widget_grab_default) grab_default = nullptr;
  decltype(&::gtk_scrolled_window_set_max_content_height) set_max_content_height = nullptr;
  decltype(&::gtk_scrolled_window_set_propagate_natural_height) set_propagate_natural_height = nullptr;
  decltype(&::gtk_widget_set_can_focus) set_can_focus = nullptr;
  decltype(&::gtk_window_set_focus_visible) set_focus_visible = nullptr;
  decltype(&::gtk_window_get_focus_visible) get_focus_visible = nullptr;
  decltype(&::gtk_button_set_use_underline) set_use_underline = nullptr;
  decltype(&::gtk_label_set_line_wrap_mode) set_wrap_mode = nullptr;
  decltype(&::gtk_window_set_geometry_hints) set_geometry_hints = nullptr;
  decltype(&::gdk_screen_get_primary_monitor) primary_monitor = nullptr;
  decltype(&::gdk_screen_get_monitor_workarea) monitor_workarea = nullptr;
  decltype(&::gtk_label_set_ellipsize) set_ellipsize = nullptr;
  decltype(&::gtk_bin_get_child) bin_child = nullptr;
  decltype(&::gtk_label_set_width_chars) set_width_chars = nullptr;
  decltype(&::gtk_text_buffer_insert_markup) insert_markup = nullptr;
  decltype(&::gtk_scrolled_window_set_min_content_height) set_min_content_height = nullptr;
  decltype(&::gtk_text_buffer_create_tag) create_tag = nullptr;
  decltype(&::gtk_text_buffer_apply_tag) apply_tag = nullptr;
  decltype(&::gtk_widget_get_accessible) get_accessible = nullptr;
  decltype(&::g_object_set) object_set = nullptr;
  decltype(&::gtk_label_set_mnemonic_widget) set_mnemonic_widget = nullptr;
  decltype(&::gtk_widget_set_tooltip_text) set_tooltip_text = nullptr;
  decltype(&::gtk_label_set_max_width_chars) set_max_width_chars = nullptr;
  decltype(&::gtk_cell_layout_get_cells) layout_cells = nullptr;
  decltype(&::g_list_free) list_free = nullptr;
  decltype(&::gtk_combo_box_text_get_active_text) combo_active_text = nullptr;
  decltype(&::gtk_container_forall) container_forall = nullptr;
  decltype(&::g_type_check_instance_is_a) is_a = nullptr;
  decltype(&::gtk_combo_box_get_type) combo_type = nullptr;
  decltype(&::gtk_widget_get_type) widget_type = nullptr;
  decltype(&::g_type_class_peek) class_peek = nullptr;
  decltype(&::g_signal_stop_emission_by_name) stop_emission = nullptr;
  decltype(&::gtk_combo_box_popup) combo_popup = nullptr;
};

const TKeyApi& KeyApi() {
  static TKeyApi api;
  static bool bound = false;
  if (bound) return api;
  // Set before the lookups, so a symbol this GTK lacks is not searched for again on later calls;
  // its entry simply stays null.
  bound = true;
  void* gtk = OpenLibrary("libgtk-3.so.0", true);
  void* gdk = OpenLibrary("libgdk-3.so.0", true);
  BindSymbol(gtk, "gtk_widget_set_can_default", api.set_can_default);
  BindSymbol(gtk, "gtk_widget_grab_default", api.grab_default);
  BindSymbol(gtk, "gtk_scrolled_window_set_max_content_height", api.set_max_content_height);
  BindSymbol(gtk, "gtk_scrolled_window_set_propagate_natural_height", api.set_propagate_natural_height);
  BindSymbol(gtk, "gtk_widget_set_can_focus", api.set_can_focus);
  BindSymbol(gtk, "gtk_window_set_focus_visible", api.set_focus_visible);
  BindSymbol(gtk, "gtk_window_get_focus_visible", api.get_focus_visible);
  BindSymbol(gtk, "gtk_button_set_use_underline", api.set_use_underline);
  BindSymbol(gtk, "gtk_label_set_line_wrap_mode", api.set_wrap_mode);
  BindSymbol(gtk, "gtk_window_set_geometry_hints", api.set_geometry_hints);
  BindSymbol(gdk, "gdk_screen_get_primary_monitor", api.primary_monitor);
  BindSymbol(gdk, "gdk_screen_get_monitor_workarea", api.monitor_workarea);
  BindSymbol(gtk, "gtk_label_set_ellipsize", api.set_ellipsize);
  BindSymbol(gtk, "gtk_bin_get_child", api.bin_child);
  BindSymbol(gtk, "gtk_label_set_width_chars", api.set_width_chars);
  BindSymbol(gtk, "gtk_text_buffer_insert_markup", api.insert_markup);
  BindSymbol(gtk, "gtk_scrolled_window_set_min_content_height", api.set_min_content_height);
  BindSymbol(gtk, "gtk_text_buffer_create_tag", api.create_tag);
  BindSymbol(gtk, "gtk_text_buffer_apply_tag", api.apply_tag);
  BindSymbol(gtk, "gtk_widget_get_accessible", api.get_accessible);
  BindSymbol(OpenLibrary("libgobject-2.0.so.0", true), "g_object_set", api.object_set);
  BindSymbol(gtk, "gtk_label_set_mnemonic_widget", api.set_mnemonic_widget);
  BindSymbol(gtk, "gtk_widget_set_tooltip_text", api.set_tooltip_text);
  BindSymbol(gtk, "gtk_label_set_max_width_chars", api.set_max_width_chars);
  BindSymbol(gtk, "gtk_cell_layout_get_cells", api.layout_cells);
  BindSymbol(OpenLibrary("libglib-2.0.so.0", true), "g_list_free", api.list_free);
  BindSymbol(gtk, "gtk_combo_box_text_get_active_text", api.combo_active_text);
  BindSymbol(gtk, "gtk_container_forall", api.container_forall);
  BindSymbol(OpenLibrary("libgobject-2.0.so.0", true), "g_type_check_instance_is_a", api.is_a);
  BindSymbol(gtk, "gtk_combo_box_get_type", api.combo_type);
  BindSymbol(gtk, "gtk_widget_get_type", api.widget_type);
  void* gobject = OpenLibrary("libgobject-2.0.so.0", true);
  BindSymbol(gobject, "g_type_class_peek", api.class_peek);
  BindSymbol(gobject, "g_signal_stop_emission_by_name", api.stop_emission);
  BindSymbol(gtk, "gtk_combo_box_popup", api.combo_popup);
  return api;
}

// GTK hides the focus until a key is pressed; a person who has not pressed
// one yet must see where Enter goes too.
void OnFocusVisibleChanged(GtkWindow* window, GParamSpec*, gpointer) {
  const TKeyApi& k = KeyApi();
  // Setting the property raises the same notification again; the test for "not visible" ends that
  // second round. ShowDialogWindow also calls this directly with null for the arguments that are
  // not used.
  if (k.get_focus_visible && k.set_focus_visible && !k.get_focus_visible(window)) k.set_focus_visible(window, TRUE);
}

// Half the work area but at least 120 pixels: a height of 768 gives 384, a height of 200 gives 120
// rather than 100.
int TallLimit() { return std::max(120, WorkArea().Height / 2); }

gboolean OnDialogKey(GtkWidget*, GdkEventKey* event, gpointer) {
  // FALSE hands other keys on to GTK, so typing, Tab and Enter keep working; TRUE below ends the
  // handling of Escape.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  Quit(1);
  return TRUE;
}

}  // namespace

GtkWidget* NewMarkupLabel(const std::string& markup, bool wrap) {
  const auto& g = Gtk();
  GtkWidget* label = g.gtk_label_new(nullptr);
  auto* l = reinterpret_cast<GtkLabel*>(label);
  g.gtk_label_set_markup(l, markup.c_str());
  // The two alignments differ: xalign places the text inside the label, halign places the label
  // inside the room its container gives it.
  g.gtk_label_set_xalign(l, 0.0f);
  g.gtk_widget_set_halign(label, GTK_ALIGN_START);
  if (wrap) WrapAnywhere(label, markup);
  return label;
}

// A text of exactly 65536 bytes is still a label. Without insert_markup a text view could not show
// the markup, so the label is then used at any length; NewLongText relies on this test and calls
// the function unchecked.
bool IsLongText(const std::string& markup) { return markup.size() > kLongTextBytes && KeyApi().insert_markup; }

namespace {

GtkWidget* NewLongText(const std::string& markup) {
  const auto& g = Gtk();
  GtkWidget* view = g.gtk_text_view_new();
  auto* v = reinterpret_cast<GtkTextView*>(view);
  g.gtk_text_view_set_editable(v, FALSE);
  g.gtk_text_view_set_cursor_visible(v, FALSE);
  g.gtk_text_view_set_wrap_mode(v, HasLongWord(markup) ? GTK_WRAP_CHAR : GTK_WRAP_WORD_CHAR);
  NoFocus(view);
  g.gtk_widget_set_hexpand(view, TRUE);
  GtkTextBuffer* buffer = g.gtk_text_view_get_buffer(v);
  GtkTextIter end;
  g.gtk_text_buffer_get_end_iter(buffer, &end);
  KeyApi().insert_markup(buffer, &end, markup.c_str(), static_cast<gint>(markup.size()));
  // ScrollWhenTall caps the height at TallLimit(), and the minimum set below is the same figure,
  // so the content height is fixed where both settings exist. The maximum is set first because GTK
  // does not accept a minimum above it.
  GtkWidget* scroller = ScrollWhenTall(view);
  // Such a text is always taller than the scroller; its height is known
  // before the text view has measured its lines.
  if (KeyApi().set_min_content_height)
    KeyApi().set_min_content_height(reinterpret_cast<GtkScrolledWindow*>(scroller), TallLimit());
  return scroller;
}

}  // namespace

GtkWidget* NewWrappedText(const std::string& markup) {
  return IsLongText(markup) ? NewLongText(markup) : NewMarkupLabel(markup, true);
}

void WrapAnywhere(GtkWidget* label, const std::string& text) {
  auto* l = reinterpret_cast<GtkLabel*>(label);
  Gtk().gtk_label_set_line_wrap(l, TRUE);
  // A word wider than the window breaks between characters.
  const PangoWrapMode mode = HasLongWord(text) ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR;
  if (KeyApi().set_wrap_mode) KeyApi().set_wrap_mode(l, mode);
  // Without a least width GTK measures the text one character wide: a line
  // per character, which costs a long text seconds and a page of memory each.
  if (KeyApi().set_width_chars) KeyApi().set_width_chars(l, kLeastWrapChars);
}

void CharWrapLongLines(GtkTextBuffer* buffer, int first, std::string_view text) {
  const TKeyApi& k = KeyApi();
  // The test on the whole text saves the walk over its lines in the usual case, where no line
  // holds a long word.
  if (!k.create_tag || !k.apply_tag || !HasLongWord(text)) return;
  static GtkTextBuffer* tagged = nullptr;
  static GtkTextTag* tag = nullptr;
  // A tag belongs to the tag table of one buffer and cannot be applied in another, so a change of
  // buffer makes a new one. Repeated calls for the same buffer, as when text is appended, share a
  // single tag.
  if (tagged != buffer) {
    tag = k.create_tag(buffer, nullptr, "wrap-mode", GTK_WRAP_CHAR, nullptr);
    tagged = buffer;
  }
  int line = first;
  for (size_t start = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (HasLongWord(text.substr(start, end - start))) {
      GtkTextIter from, to;
      Gtk().gtk_text_buffer_get_iter_at_line(buffer, &from, line);
      // The range runs to the start of the next line, so it covers the line from its first
      // character, where GTK reads the wrap mode of a paragraph. For the last line of the buffer
      // GTK gives the end of the buffer instead.
      Gtk().gtk_text_buffer_get_iter_at_line(buffer, &to, line + 1);
      k.apply_tag(buffer, tag, &from, &to);
    }
    start = end + 1;
  }
}

void WrapButtonText(GtkWidget* button, const std::string& text) {
  // A check or radio button made with a label holds it as its child. Without the lookup function,
  // or without a child, the text keeps GTK's own wrapping.
  GtkWidget* label = KeyApi().bin_child ? KeyApi().bin_child(reinterpret_cast<GtkBin*>(button)) : nullptr;
  if (label) WrapAnywhere(label, text);
}

void EllipsizeAtEnd(GtkWidget* label) {
  if (KeyApi().set_ellipsize) KeyApi().set_ellipsize(reinterpret_cast<GtkLabel*>(label), PANGO_ELLIPSIZE_END);
}

namespace {

// How many characters of the average width a cut text keeps: a share of the
// work area, so that a row of three buttons still fits it.
int CutChars(int share) { return std::max(12, WorkArea().Width / share / 8); }

// Counts the bytes that do not continue a UTF-8 character (those not of the form 10xxxxxx), so
// "é", two bytes long, counts as one. This makes a text comparable with a limit given in
// characters.
size_t CodePoints(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void OnComboChanged(GtkComboBox* combo, gpointer) {
  const TKeyApi& k = KeyApi();
  if (!k.combo_active_text || !k.set_tooltip_text) return;
  // GTK returns a copy that has to be freed here, or null when nothing is chosen; a null tooltip
  // text removes the old tooltip.
  gchar* text = k.combo_active_text(reinterpret_cast<GtkComboBoxText*>(combo));
  k.set_tooltip_text(reinterpret_cast<GtkWidget*>(combo), text);
  Gtk().g_free(text);
}

}  // namespace

void SetAccessibleName(GtkWidget* widget, const std::string& name) {
  const TKeyApi& k = KeyApi();
  AtkObject* accessible = k.get_accessible ? k.get_accessible(widget) : nullptr;
  // g_object_set takes pairs of property name and value, and the closing null is what tells it
  // where the list ends.
  if (accessible && k.object_set) k.object_set(accessible, "accessible-name", name.c_str(), nullptr);
}

void NameByLabel(GtkWidget* control, GtkWidget* label, const std::string& name) {
  // A field without a label widget passes null; the control is then named by `name` alone.
  if (label && KeyApi().set_mnemonic_widget) KeyApi().set_mnemonic_widget(reinterpret_cast<GtkLabel*>(label), control);
  if (!name.empty()) SetAccessibleName(control, name);
}

void SetButtonLabel(GtkWidget* button, const std::string& shown, const std::string& name) {
  const TKeyApi& k = KeyApi();
  Gtk().gtk_button_set_label(reinterpret_cast<GtkButton*>(button), shown.c_str());
  // Fetched after the label is set, because GTK may replace the button's child when its text
  // changes. For the same reason the ellipsis and the width limit are set again on every call.
  GtkWidget* label = k.bin_child ? k.bin_child(reinterpret_cast<GtkBin*>(button)) : nullptr;
  // With a work area 1024 pixels wide this is 1024 / 3 / 8 = 42 characters; the lower bound in
  // CutChars is 12.
  const int most = CutChars(3);
  if (label && k.set_max_width_chars) {
    EllipsizeAtEnd(label);
    k.set_max_width_chars(reinterpret_cast<GtkLabel*>(label), most);
  }
  if (k.set_tooltip_text) {
    // `name` is counted, not `shown`, whose underscores are mnemonic marks or doubled ones.
    // Passing null matters when a button goes from a long text back to a short one: it takes the
    // old tooltip away.
    k.set_tooltip_text(button, CodePoints(name) > static_cast<size_t>(most) ? name.c_str() : nullptr);
  }
  SetAccessibleName(button, name);
}

namespace {

void NoFocusChild(GtkWidget* child, gpointer) { NoFocus(child); }

bool IsCombo(GtkWidget* widget) {
  const TKeyApi& k = KeyApi();
  return k.is_a && k.combo_type && k.is_a(reinterpret_cast<GTypeInstance*>(widget), k.combo_type());
}

void FocusOnInnerCombo(GtkWidget* child, gpointer) {
  if (IsCombo(child)) FocusOnCombo(child);
}

}  // namespace

namespace {

// A combo box hands a focus grab to its inner button; this one keeps it,
// as a plain widget does.
void OnComboGrabFocus(GtkWidget* combo, gpointer) {
  const TKeyApi& k = KeyApi();
  // The grab_focus of the plain GtkWidget class is called in place of the combo box's own, which
  // would pass the focus to the inner button. The function pointers go untested because
  // FocusOnCombo connects this handler only when they were all found.
  auto* widget_class = static_cast<GtkWidgetClass*>(k.class_peek(k.widget_type()));
  if (widget_class && widget_class->grab_focus) widget_class->grab_focus(combo);
  // Handlers connected to this signal run before the class's own, so stopping the emission here
  // keeps the combo box's version from running and moving the focus again.
  k.stop_emission(combo, "grab-focus");
}

// Space and Enter open the choices, as they did on the inner button.
gboolean OnComboKey(GtkWidget* combo, GdkEventKey* event, gpointer) {
  const guint key = event->keyval;
  // Other keys, the arrows among them, go on to GTK. A handled Enter stops here and does not reach
  // the window's default button.
  if (key != GDK_KEY_space && key != GDK_KEY_Return && key != GDK_KEY_KP_Enter) return FALSE;
  KeyApi().combo_popup(reinterpret_cast<GtkComboBox*>(combo));
  return TRUE;
}

}  // namespace

void FocusOnCombo(GtkWidget* combo) {
  const TKeyApi& k = KeyApi();
  // All or nothing: taking the focus from the inner button without the handlers that replace it
  // would leave a combo box the keyboard cannot open.
  if (!k.container_forall || !k.set_can_focus || !k.class_peek || !k.widget_type || !k.stop_emission ||
      !k.combo_popup) {
    return;
  }
  // gtk_container_forall visits internal children as well, which gtk_container_foreach would leave
  // out; the inner button is one of these.
  k.container_forall(reinterpret_cast<GtkContainer*>(combo), NoFocusChild, nullptr);
  k.set_can_focus(combo, TRUE);
  ConnectSignal(combo, "grab-focus", OnComboGrabFocus);
  ConnectSignal(combo, "key-press-event", OnComboKey);
}

void FocusOnChooserCombo(GtkWidget* chooser) {
  if (KeyApi().container_forall)
    KeyApi().container_forall(reinterpret_cast<GtkContainer*>(chooser), FocusOnInnerCombo, nullptr);
}

void FitComboChoices(GtkWidget* combo) {
  const TKeyApi& k = KeyApi();
  if (!k.layout_cells || !k.object_set) return;
  GList* cells = k.layout_cells(reinterpret_cast<GtkCellLayout*>(combo));
  for (GList* c = cells; c; c = c->next) {
    // CutChars(1) is the share of a single control: 1024 pixels give 128, less 8 is 120
    // characters. At the lower bound of 12 it leaves 4.
    k.object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, "max-width-chars", CutChars(1) - 8, nullptr);
  }
  // GTK hands over the list but not the cell renderers in it, so just the list is freed.
  if (k.list_free) k.list_free(cells);
  ConnectSignal(combo, "changed", OnComboChanged);
  // Called once by hand, since the active choice may have been set before the handler was
  // connected and would otherwise have no tooltip.
  OnComboChanged(reinterpret_cast<GtkComboBox*>(combo), nullptr);
  FocusOnCombo(combo);
}

void AddStyleClass(GtkWidget* widget, const char* name) {
  Gtk().gtk_style_context_add_class(Gtk().gtk_widget_get_style_context(widget), name);
}

void AddRevealIcon(GtkWidget* entry) {
  // The icon starts as "reveal", so the caller should have hidden the text already, as
  // NewEntryWidget does.
  Gtk().gtk_entry_set_icon_from_icon_name(reinterpret_cast<GtkEntry*>(entry), GTK_ENTRY_ICON_SECONDARY,
                                          "view-reveal-symbolic");
  ConnectSignal(entry, "icon-press", OnRevealIconPress);
}

GtkWidget* NewDialogWindow(const std::string& title, int width, int height) {
  const auto& g = Gtk();
  GtkWidget* window = g.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* w = reinterpret_cast<GtkWindow*>(window);
  g.gtk_window_set_title(w, DisplayText(title).c_str());
  const TWorkArea area = WorkArea();
  // The smaller figure wins: 2000 becomes 1024 on a work area of that width, while -1 passes
  // through and keeps its meaning of natural size.
  g.gtk_window_set_default_size(w, std::min(width, area.Width), std::min(height, area.Height));
  const TKeyApi& k = KeyApi();
  if (k.set_geometry_hints) {
    // GDK reads just the fields the flag below names, so the zeros in the rest of the structure
    // set no limit.
    GdkGeometry most{};
    most.max_width = area.Width;
    most.max_height = area.Height;
    k.set_geometry_hints(w, nullptr, &most, GDK_HINT_MAX_SIZE);
  }
  g.gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  g.gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(window), 14);
  const std::string& icon = Dlg().Opt.Icon;
  if (IsExistingFile(icon)) {
    // With null for the error, an icon file that cannot be loaded is passed over and the window
    // opens all the same.
    g.gtk_window_set_icon_from_file(w, icon.c_str(), nullptr);
  } else if (!icon.empty()) {
    g.gtk_window_set_icon_name(w, DisplayText(icon).c_str());
  }
  return window;
}

TWorkArea WorkArea() {
  const TKeyApi& k = KeyApi();
  GdkScreen* screen = Gtk().gdk_screen_get_default();
  TWorkArea area;
  if (screen && k.primary_monitor && k.monitor_workarea) {
    GdkRectangle r{};
    k.monitor_workarea(screen, k.primary_monitor(screen), &r);
    // An empty rectangle tells nothing, so the defaults of TWorkArea stay in force. The result is
    // not kept: each call asks GDK again.
    if (r.width > 0 && r.height > 0) area = TWorkArea{r.width, r.height};
  }
  return area;
}

GtkWidget* NewButton(const std::string& label) {
  GtkWidget* button = Gtk().gtk_button_new_with_label(label.c_str());
  // The setting outlasts the label, so a text given later through SetButtonLabel has its "_" read
  // as a mnemonic too.
  if (KeyApi().set_use_underline) KeyApi().set_use_underline(reinterpret_cast<GtkButton*>(button), TRUE);
  return button;
}

std::string NoMnemonic(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    // GTK shows a doubled underscore as one: "save_all" becomes "save__all" and is displayed as
    // "save_all".
    if (c == '_') out += '_';
  }
  return out;
}

void NoFocus(GtkWidget* widget) {
  if (KeyApi().set_can_focus) KeyApi().set_can_focus(widget, FALSE);
}

void ShowDialogWindow(GtkWidget* window) {
  // This also shows children that were hidden one by one, so a caller with hidden rows has to hide
  // them again afterwards, as RunWizard does.
  Gtk().gtk_widget_show_all(window);
  OnFocusVisibleChanged(reinterpret_cast<GtkWindow*>(window), nullptr, nullptr);
  ConnectSignal(window, "notify::focus-visible", OnFocusVisibleChanged);
}

void EscapeCancels(GtkWidget* window) { ConnectSignal(window, "key-press-event", OnDialogKey); }

void MakeDefaultButton(GtkWidget* button) {
  const TKeyApi& k = KeyApi();
  // GTK accepts a widget as the window's default only when it has been marked as able to be one,
  // so this comes before grab_default.
  if (k.set_can_default) k.set_can_default(button, TRUE);
  if (k.grab_default) k.grab_default(button);
  Gtk().gtk_widget_grab_focus(button);
}

GtkWidget* ScrollWhenTall(GtkWidget* child) {
  const auto& g = Gtk();
  const TKeyApi& k = KeyApi();
  GtkWidget* scroller = g.gtk_scrolled_window_new(nullptr, nullptr);
  auto* s = reinterpret_cast<GtkScrolledWindow*>(scroller);
  g.gtk_scrolled_window_set_policy(s, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  NoFocus(scroller);
  const int limit = TallLimit();
  if (k.set_propagate_natural_height && k.set_max_content_height) {
    k.set_propagate_natural_height(s, TRUE);
    k.set_max_content_height(s, limit);
  } else {
    // Without natural-height support the scroller would shrink to a sliver, so it asks for the
    // full limit even when the child is short.
    g.gtk_widget_set_size_request(scroller, -1, limit);
  }
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(scroller), child);
  g.gtk_widget_set_vexpand(scroller, TRUE);
  return scroller;
}

void OnAccept(GtkWidget*, gpointer) { Quit(0); }

void OnReject(GtkWidget*, gpointer) { Quit(1); }

gboolean OnWindowDelete(GtkWidget*, GdkEvent*, gpointer) {
  Quit(1);
  // TRUE keeps GTK from destroying the window, so its widgets can still be read after the main
  // loop has ended.
  return TRUE;
}

void OnEntryAccept(GtkWidget*, gpointer) {
  GtkWidget* entry = Dlg().Entry;
  if (!entry) return;
  const char* text = Gtk().gtk_entry_get_text(reinterpret_cast<GtkEntry*>(entry));
  // The text goes out before the exit code is set. An empty entry still writes one line break.
  if (!WriteStdout(std::string(text ? text : "") + "\n")) {
    EndUnhandled(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  Quit(0);
}
