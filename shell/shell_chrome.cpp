/*
 * Gives the shell window its own edge grips and a row of window buttons. InstallChrome looks up
 * the GTK calls at run time, checks that the needed ones exist, and only then moves the view into
 * a column inside an overlay. Grips lie on the overlay and hand a press to the window manager as a
 * resize or move; the buttons sit in the column above the view. A repeating timer compares the
 * pointer with a zone at the window's top right corner and shows or hides the row. The widgets and
 * the row's state live in one global, g_state.
 */
#include "shell_chrome.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_page.hpp"
#include "shell_power_menu.hpp"
#include "shell_state.hpp"
#include "shell_window.hpp"
#include "shell_worker.hpp"

#include <cmath>
#include <string>

namespace {

const char* const kGdk = "libgdk-3.so.0";
const guint kPlacementTickMs = 150;
// Three ticks of 150 ms outside the zone, about 450 ms, pass before the row hides, so a brief slip
// of the pointer does not close it.
const int kHideAfterMisses = 3;

// Each decltype takes the signature from the GTK header without using the function, so the types
// stay exact and no link-time reference arises. A pointer stays null when the library lacks the
// symbol.
struct TWidgetApi {
  decltype(&::gtk_overlay_new) gtk_overlay_new = nullptr;
  decltype(&::gtk_overlay_add_overlay) gtk_overlay_add_overlay = nullptr;
  decltype(&::gtk_event_box_new) gtk_event_box_new = nullptr;
  decltype(&::gtk_event_box_set_visible_window) gtk_event_box_set_visible_window = nullptr;
  decltype(&::gtk_widget_set_halign) gtk_widget_set_halign = nullptr;
  decltype(&::gtk_widget_set_valign) gtk_widget_set_valign = nullptr;
  decltype(&::gtk_widget_set_size_request) gtk_widget_set_size_request = nullptr;
  decltype(&::gtk_widget_set_margin_start) gtk_widget_set_margin_start = nullptr;
  decltype(&::gtk_widget_set_margin_end) gtk_widget_set_margin_end = nullptr;
  decltype(&::gtk_widget_set_margin_top) gtk_widget_set_margin_top = nullptr;
  decltype(&::gtk_widget_set_margin_bottom) gtk_widget_set_margin_bottom = nullptr;
  decltype(&::gtk_widget_add_events) gtk_widget_add_events = nullptr;
  decltype(&::gtk_widget_reparent) gtk_widget_reparent = nullptr;
  decltype(&::gdk_cursor_new_from_name) gdk_cursor_new_from_name = nullptr;
  decltype(&::gdk_window_set_cursor) gdk_window_set_cursor = nullptr;
  decltype(&::gtk_button_new_with_label) gtk_button_new_with_label = nullptr;
  decltype(&::gtk_box_new) gtk_box_new = nullptr;
  decltype(&::gtk_widget_set_no_show_all) gtk_widget_set_no_show_all = nullptr;
  decltype(&::gtk_widget_show) gtk_widget_show = nullptr;
  decltype(&::gtk_widget_hide) gtk_widget_hide = nullptr;
  decltype(&::gtk_button_set_label) gtk_button_set_label = nullptr;
  decltype(&::gtk_widget_get_allocation) gtk_widget_get_allocation = nullptr;
  decltype(&::gtk_widget_translate_coordinates) gtk_widget_translate_coordinates = nullptr;
  decltype(&::gtk_box_reorder_child) gtk_box_reorder_child = nullptr;
  decltype(&::gtk_widget_set_vexpand) gtk_widget_set_vexpand = nullptr;
};

// A set overlay means that the chrome is installed; box stays null when the button calls are
// missing. Buttons 0, 1 and 2 are minimise, maximise and close.
struct TChromeState {
  GtkWidget* overlay = nullptr;
  GtkWidget* column = nullptr;  // the button row (while shown) above the view
  GtkWidget* box = nullptr;
  GtkWidget* buttons[3] = {};
  bool shown = false;
  int misses = 0;
  // Limits the placement log to one round per showing; HideButtons rearms it.
  bool placement_logged = false;
};

// Edges 0 to 7 equal the GdkWindowEdge values and are cast to that type; 8 lies outside them and
// means "move the window". The edge also indexes kEdgeCursors. A size of -1 leaves that dimension
// to GTK, here always along a side that is stretched by FILL.
struct TStrip {
  int edge;
  GtkAlign halign, valign;
  int width, height;
  int start, end, top, bottom;
};

// The side strips are 4 pixels thick and stop 10 short of each end, which leaves room for the 10 x
// 10 corners. The move grips come last because a later overlay child lies on top: in the middle
// 140 pixels of a side they cover the resize strip and reach 8 pixels inward.
const TStrip kStrips[] = {
    {1, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, 4, 10, 10, 0, 0},
    {6, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, 4, 10, 10, 0, 0},
    {3, GTK_ALIGN_START, GTK_ALIGN_FILL, 4, -1, 0, 0, 10, 10},
    {4, GTK_ALIGN_END, GTK_ALIGN_FILL, 4, -1, 0, 0, 10, 10},
    {0, GTK_ALIGN_START, GTK_ALIGN_START, 10, 10, 0, 0, 0, 0},
    {2, GTK_ALIGN_END, GTK_ALIGN_START, 10, 10, 0, 0, 0, 0},
    {5, GTK_ALIGN_START, GTK_ALIGN_END, 10, 10, 0, 0, 0, 0},
    {7, GTK_ALIGN_END, GTK_ALIGN_END, 10, 10, 0, 0, 0, 0},
    {8, GTK_ALIGN_CENTER, GTK_ALIGN_START, 140, 8, 0, 0, 0, 0},
    {8, GTK_ALIGN_CENTER, GTK_ALIGN_END, 140, 8, 0, 0, 0, 0},
    {8, GTK_ALIGN_START, GTK_ALIGN_CENTER, 8, 140, 0, 0, 0, 0},
    {8, GTK_ALIGN_END, GTK_ALIGN_CENTER, 8, 140, 0, 0, 0, 0},
};

// Ordered by edge number, so it must change together with the strip table; the ninth entry belongs
// to the move grips.
const char* const kEdgeCursors[] = {"nwse-resize", "ns-resize", "nesw-resize", "ew-resize", "ew-resize",
                                    "nesw-resize", "ns-resize", "nwse-resize", "move"};

TWidgetApi g_w;
TChromeState g_state;

// #name turns the field name into the symbol to look up, so a field must be spelled exactly like
// its GTK function.
#define VLS_LOOK(soname, name) g_w.name = reinterpret_cast<decltype(g_w.name)>(OptionalSymbol(soname, #name))

void BindWidgetCalls() {
  static bool bound = false;
  if (bound) return;
  // Set before the lookups, which therefore run once; a symbol not found then stays null for the
  // life of the process.
  bound = true;
  VLS_LOOK(kGtk, gtk_overlay_new);
  VLS_LOOK(kGtk, gtk_overlay_add_overlay);
  VLS_LOOK(kGtk, gtk_event_box_new);
  VLS_LOOK(kGtk, gtk_event_box_set_visible_window);
  VLS_LOOK(kGtk, gtk_widget_set_halign);
  VLS_LOOK(kGtk, gtk_widget_set_valign);
  VLS_LOOK(kGtk, gtk_widget_set_size_request);
  VLS_LOOK(kGtk, gtk_widget_set_margin_start);
  VLS_LOOK(kGtk, gtk_widget_set_margin_end);
  VLS_LOOK(kGtk, gtk_widget_set_margin_top);
  VLS_LOOK(kGtk, gtk_widget_set_margin_bottom);
  VLS_LOOK(kGtk, gtk_widget_add_events);
  VLS_LOOK(kGtk, gtk_widget_reparent);
  VLS_LOOK(kGdk, gdk_cursor_new_from_name);
  VLS_LOOK(kGdk, gdk_window_set_cursor);
  VLS_LOOK(kGtk, gtk_button_new_with_label);
  VLS_LOOK(kGtk, gtk_box_new);
  VLS_LOOK(kGtk, gtk_widget_set_no_show_all);
  VLS_LOOK(kGtk, gtk_widget_show);
  VLS_LOOK(kGtk, gtk_widget_hide);
  VLS_LOOK(kGtk, gtk_button_set_label);
  VLS_LOOK(kGtk, gtk_widget_get_allocation);
  VLS_LOOK(kGtk, gtk_widget_translate_coordinates);
  VLS_LOOK(kGtk, gtk_box_reorder_child);
  VLS_LOOK(kGtk, gtk_widget_set_vexpand);
}

// These calls are required even when only buttons are wanted, since the overlay and column depend
// on this check too. The cursor calls and begin_move_drag are left out because the grip handlers
// test for them themselves.
bool HasStripCalls() {
  return g_w.gtk_overlay_new && g_w.gtk_overlay_add_overlay && g_w.gtk_event_box_new &&
         g_w.gtk_event_box_set_visible_window && g_w.gtk_widget_set_halign && g_w.gtk_widget_set_valign &&
         g_w.gtk_widget_set_size_request && g_w.gtk_widget_set_margin_start && g_w.gtk_widget_set_margin_end &&
         g_w.gtk_widget_set_margin_top && g_w.gtk_widget_set_margin_bottom && g_w.gtk_widget_add_events &&
         g_w.gtk_widget_reparent && g_w.gtk_box_new && g_w.gtk_widget_set_vexpand &&
         BindChromeSymbols().widget_get_window && BindChromeSymbols().begin_resize_drag;
}

// If one is missing, the window just gets no buttons; the column and the strips are still
// installed.
bool HasButtonCalls() {
  return g_w.gtk_button_new_with_label && g_w.gtk_box_new && g_w.gtk_widget_set_no_show_all && g_w.gtk_widget_show &&
         g_w.gtk_widget_hide && BindChromeSymbols().window_iconify && g_w.gtk_button_set_label &&
         g_w.gtk_box_reorder_child;
}

GtkWindow* MainWindow() { return reinterpret_cast<GtkWindow*>(Shell().Window); }

gboolean OnGripPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  const int edge = GPOINTER_TO_INT(data);
  const int x = static_cast<int>(std::lround(event->x_root)), y = static_cast<int>(std::lround(event->y_root));
  ShellLog("grip press: edge " + std::to_string(edge) + ", button " + std::to_string(event->button) + " at " +
           std::to_string(x) + "," + std::to_string(y));
  // True stops the event here, so a press on a grip does not reach the page beneath, even when it
  // starts nothing. A maximised window is neither moved nor resized.
  if (event->button != 1 || IsMaximised()) return true;
  const TChromeApi& c = BindChromeSymbols();
  if (edge == 8) {
    if (c.begin_move_drag) c.begin_move_drag(MainWindow(), 1, x, y, event->time);
  } else {
    // Needs no null test, unlike the move call, because HasStripCalls has already required it
    // before any strip was made.
    c.begin_resize_drag(MainWindow(), static_cast<GdkWindowEdge>(edge), 1, x, y, event->time);
  }
  return true;
}

// Waits for "realize" because the strip has no GdkWindow before that. A missing piece costs only
// the cursor shape; the grip still works.
void OnGripRealize(GtkWidget* strip, gpointer data) {
  const TChromeApi& c = BindChromeSymbols();
  if (!g_w.gdk_cursor_new_from_name || !g_w.gdk_window_set_cursor || !c.display_get_default) return;
  GdkWindow* window = c.widget_get_window(strip);
  GdkDisplay* display = c.display_get_default();
  if (!window || !display) return;
  GdkCursor* cursor = g_w.gdk_cursor_new_from_name(display, kEdgeCursors[GPOINTER_TO_INT(data)]);
  if (cursor) g_w.gdk_window_set_cursor(window, cursor);
}

void AddBorderStrip(const TStrip& s) {
  GtkWidget* strip = g_w.gtk_event_box_new();
  // An event box without a visible window takes presses but paints nothing, so the page shows
  // through.
  g_w.gtk_event_box_set_visible_window(reinterpret_cast<GtkEventBox*>(strip), false);
  g_w.gtk_widget_set_halign(strip, s.halign);
  g_w.gtk_widget_set_valign(strip, s.valign);
  g_w.gtk_widget_set_size_request(strip, s.width, s.height);
  g_w.gtk_widget_set_margin_start(strip, s.start);
  g_w.gtk_widget_set_margin_end(strip, s.end);
  g_w.gtk_widget_set_margin_top(strip, s.top);
  g_w.gtk_widget_set_margin_bottom(strip, s.bottom);
  g_w.gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK);
  // The edge number travels inside the pointer value itself, so there is nothing to allocate or
  // free.
  ConnectSignal(strip, "button-press-event", OnGripPress, GINT_TO_POINTER(s.edge));
  ConnectSignal(strip, "realize", OnGripRealize, GINT_TO_POINTER(s.edge));
  g_w.gtk_overlay_add_overlay(reinterpret_cast<GtkOverlay*>(g_state.overlay), strip);
}

void SetMaximizeLabel(bool maximised) {
  // The label may be refreshed when no buttons were made, hence the test.
  if (g_state.buttons[1])
    g_w.gtk_button_set_label(reinterpret_cast<GtkButton*>(g_state.buttons[1]), maximised ? "\u2750" : "\u25A1");
}

void OnWindowButton(GtkButton*, gpointer data) {
  const int index = GPOINTER_TO_INT(data);
  const TShellState& s = Shell();
  ShellLog("window button " + std::to_string(index) + " clicked");
  if (index == 0) {
    BindChromeSymbols().window_iconify(MainWindow());
  } else if (index == 1) {
    // The third button depends on the mode, and the worker test comes first: a worker window is
    // only hidden, browser mode quits the shell, and otherwise the click takes the same path as a
    // close request.
    ToggleMaximise();
  } else if (!s.Opt.WorkerDir.empty()) {
    HideWorkerWindow();
  } else if (s.BrowserMode) {
    QuitShell();
  } else {
    OnCloseRequest(s.Window, nullptr, nullptr);
  }
  UpdateMaximizeLabel();
}

// The state changes after the request, so the glyph follows the window's
// own report too. The event comes before GTK records the new state.
gboolean OnChromeWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  // Other state changes, such as focus, send this event too, so the mask is tested first.
  // Returning false lets further handlers see the event.
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    SetMaximizeLabel(event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
  return false;
}

void OnPowerButton(GtkButton* button, gpointer) { ShowPowerMenu(reinterpret_cast<GtkWidget*>(button)); }

GtkWidget* AddButton(const char* label, GCallback handler, gpointer data) {
  GtkWidget* button = g_w.gtk_button_new_with_label(label);
  g_w.gtk_widget_set_size_request(button, 30, 24);
  Api().g_signal_connect_data(button, "clicked", handler, data, nullptr, static_cast<GConnectFlags>(0));
  // The box is later excluded from show_all together with its children, so each button is shown
  // here and afterwards only the box is toggled.
  g_w.gtk_widget_show(button);
  Api().gtk_container_add(reinterpret_cast<GtkContainer*>(g_state.box), button);
  return button;
}

void HideButtons() {
  g_w.gtk_widget_hide(g_state.box);
  g_state.shown = false;
  // Lets the next showing log its positions afresh, as the window may have changed size by then.
  g_state.placement_logged = false;
}

void LogPlacement() {
  g_state.placement_logged = true;
  for (int i = 0; i < 3; ++i) {
    GtkAllocation a{};
    g_w.gtk_widget_get_allocation(g_state.buttons[i], &a);
    // The allocation is the fallback; when the translate call exists, x and y become the button's
    // top left corner within the main window.
    int x = a.x, y = a.y;
    if (g_w.gtk_widget_translate_coordinates)
      g_w.gtk_widget_translate_coordinates(g_state.buttons[i], Shell().Window, 0, 0, &x, &y);
    ShellLog("window button " + std::to_string(i) + " at " + std::to_string(x) + "," + std::to_string(y) + " size " +
             std::to_string(a.width) + "x" + std::to_string(a.height));
  }
}

// Every path returns true, so the timer runs on for the life of the process.
gboolean OnButtonPlacementTick(gpointer) {
  const TShellState& s = Shell();
  if (!g_state.box) return true;
  // A hidden worker window drops the row at once, without counting misses.
  if (!s.Opt.WorkerDir.empty() && !WorkerShown()) {
    if (g_state.shown) HideButtons();
    return true;
  }
  int wx = 0, wy = 0, width = 0, height = 0, px = 0, py = 0;
  // With no window or pointer position to compare, the row stays as it is.
  if (!Api().gtk_window_get_position || !GetPointerPosition(px, py)) return true;
  Api().gtk_window_get_position(MainWindow(), &wx, &wy);
  Api().gtk_window_get_size(MainWindow(), &width, &height);
  const bool in_zone = InButtonZone(s.BrowserMode, s.FramelessActive, g_state.shown, wx + width, wy, px, py);
  // Tested before the row can be shown below, so the log is written on the tick after the showing,
  // when GTK has had time to lay the buttons out.
  if (g_state.shown && !g_state.placement_logged && g_w.gtk_widget_get_allocation) LogPlacement();
  if (in_zone) {
    g_state.misses = 0;
    if (g_state.shown) return true;
    g_w.gtk_widget_show(g_state.box);
    g_state.shown = true;
    UpdateMaximizeLabel();
    ShellLog("window buttons shown");
  } else if (g_state.shown && ++g_state.misses >= kHideAfterMisses) {
    HideButtons();
  }
  return true;
}

void AddWindowButtons() {
  if (!HasButtonCalls()) return;
  g_state.box = g_w.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  g_w.gtk_widget_set_halign(g_state.box, GTK_ALIGN_END);
  g_w.gtk_widget_set_valign(g_state.box, GTK_ALIGN_START);
  g_w.gtk_widget_set_margin_end(g_state.box, 8);
  g_w.gtk_widget_set_margin_top(g_state.box, 6);
  // The power button is not stored in g_state.buttons, so the indexes 0 to 2 stay those of the
  // window buttons.
  if (Shell().BrowserMode) AddButton("\u26A1", reinterpret_cast<GCallback>(OnPowerButton), nullptr);
  const char* const labels[] = {"\u2013", "\u25A1", "\u00D7"};
  for (int i = 0; i < 3; ++i)
    g_state.buttons[i] = AddButton(labels[i], reinterpret_cast<GCallback>(OnWindowButton), GINT_TO_POINTER(i));
  // Keeps a later show_all on the window from revealing the row; only the placement timer does
  // that.
  g_w.gtk_widget_set_no_show_all(g_state.box, true);
  // A row of its own above the view, not an overlay: while shown, the
  // buttons take their height from the page instead of covering its top.
  Api().gtk_container_add(reinterpret_cast<GtkContainer*>(g_state.column), g_state.box);
  // Adding put the row after the view, so it is moved to position 0, the top of the column.
  g_w.gtk_box_reorder_child(reinterpret_cast<GtkBox*>(g_state.column), g_state.box, 0);
  ConnectSignal(Shell().Window, "window-state-event", OnChromeWindowState);
  Api().g_timeout_add(kPlacementTickMs, OnButtonPlacementTick, nullptr);
}

}  // namespace

// With right = 1000 and top = 0, browser mode covers x 820 to 1000 and y 0 to 48. A frameless
// window opens the row from x 986, y up to 44, and once shown keeps it from x 828, y up to 52, so
// the pointer can travel along the buttons. A framed window outside browser mode has no zone.
bool InButtonZone(bool browser, bool frameless, bool shown, int right, int top, int px, int py) {
  const auto within = [&](int left_reach, int depth) {
    return right - left_reach <= px && px <= right && top <= py && py <= top + depth;
  };
  if (browser) return within(180, 48);
  return frameless && (within(14, 44) || (shown && within(172, 52)));
}

// Later calls return true and change nothing, so strips cannot be added once the chrome stands
// without them. All checks come before the first widget is made; on failure the window keeps its
// present layout.
bool InstallChrome(bool with_strips) {
  if (g_state.overlay) return true;
  BindChromeSymbols();
  BindWidgetCalls();
  if (!OptionalSymbol(kGtk, "gtk_init")) return false;
  if (!HasStripCalls()) {
    ShellLog("border strips: this GTK lacks a piece, the window stays without them");
    return false;
  }
  TShellState& s = Shell();
  g_state.overlay = g_w.gtk_overlay_new();
  g_state.column = g_w.gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A GtkWindow holds a single child, so the view moves into the column before the overlay takes
  // its place in the window. Reparenting keeps the view alive during the move.
  g_w.gtk_widget_reparent(reinterpret_cast<GtkWidget*>(s.View), g_state.column);
  // The view takes all height that the button row leaves.
  g_w.gtk_widget_set_vexpand(reinterpret_cast<GtkWidget*>(s.View), true);
  Api().gtk_container_add(reinterpret_cast<GtkContainer*>(g_state.overlay), g_state.column);
  Api().gtk_container_add(reinterpret_cast<GtkContainer*>(s.Window), g_state.overlay);
  if (with_strips)
    for (const TStrip& strip : kStrips) AddBorderStrip(strip);
  AddWindowButtons();
  ShellLog(with_strips ? "border strips installed" : "window buttons installed (main window)");
  return true;
}

// Kiosk and worker windows get nothing here. Browser mode gets strips and buttons, but only when
// frameless; the ordinary window gets buttons alone, which InButtonZone keeps hidden until it is
// frameless.
void InstallStartChrome() {
  const TShellState& s = Shell();
  if (s.Opt.Kiosk || !s.Opt.WorkerDir.empty()) return;
  if (s.BrowserMode) {
    if (s.FramelessActive) InstallChrome(true);
  } else {
    InstallChrome(false);
  }
}

void UpdateMaximizeLabel() { SetMaximizeLabel(IsMaximised()); }
