#include "dlg_widgets.hpp"

#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void OnRevealIconPress(GtkEntry* entry, GtkEntryIconPosition, GdkEvent*, gpointer) {
  const auto& g = Gtk();
  const bool hidden = !g.gtk_entry_get_visibility(entry);
  g.gtk_entry_set_visibility(entry, hidden);
  g.gtk_entry_set_icon_from_icon_name(entry, GTK_ENTRY_ICON_SECONDARY,
                                      hidden ? "view-conceal-symbolic" : "view-reveal-symbolic");
}

void Quit(int code) {
  Dlg().ExitCode = code;
  Gtk().gtk_main_quit();
}

}  // namespace

GtkWidget* NewMarkupLabel(const std::string& markup, bool wrap) {
  const auto& g = Gtk();
  GtkWidget* label = g.gtk_label_new(nullptr);
  auto* l = reinterpret_cast<GtkLabel*>(label);
  g.gtk_label_set_markup(l, markup.c_str());
  g.gtk_label_set_xalign(l, 0.0f);
  g.gtk_widget_set_halign(label, GTK_ALIGN_START);
  if (wrap) g.gtk_label_set_line_wrap(l, TRUE);
  return label;
}

void AddStyleClass(GtkWidget* widget, const char* name) {
  Gtk().gtk_style_context_add_class(Gtk().gtk_widget_get_style_context(widget), name);
}

void AddRevealIcon(GtkWidget* entry) {
  Gtk().gtk_entry_set_icon_from_icon_name(reinterpret_cast<GtkEntry*>(entry), GTK_ENTRY_ICON_SECONDARY,
                                          "view-reveal-symbolic");
  ConnectSignal(entry, "icon-press", OnRevealIconPress);
}

GtkWidget* NewDialogWindow(const std::string& title, int width, int height) {
  const auto& g = Gtk();
  GtkWidget* window = g.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* w = reinterpret_cast<GtkWindow*>(window);
  g.gtk_window_set_title(w, DisplayText(title).c_str());
  g.gtk_window_set_default_size(w, width, height);
  g.gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  g.gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(window), 14);
  const std::string& icon = Dlg().Opt.Icon;
  if (IsExistingFile(icon)) {
    g.gtk_window_set_icon_from_file(w, icon.c_str(), nullptr);
  } else if (!icon.empty()) {
    g.gtk_window_set_icon_name(w, DisplayText(icon).c_str());
  }
  return window;
}

void OnAccept(GtkWidget*, gpointer) { Quit(0); }

void OnReject(GtkWidget*, gpointer) { Quit(1); }

gboolean OnWindowDelete(GtkWidget*, GdkEvent*, gpointer) {
  Quit(1);
  return TRUE;
}

void OnEntryAccept(GtkWidget*, gpointer) {
  GtkWidget* entry = Dlg().Entry;
  if (!entry) return;
  const char* text = Gtk().gtk_entry_get_text(reinterpret_cast<GtkEntry*>(entry));
  if (!WriteStdout(std::string(text ? text : "") + "\n")) {
    EndUnhandled(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  Quit(0);
}
