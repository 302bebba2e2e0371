/*
 * Builds a message window from a table with one row per mode, which gives the icon, the buttons
 * and whether there is an entry. RunMessageDialog stacks the message row, the optional entry and
 * the button row, shows the window and stays in gtk_main until the loop is quit. The entry is kept
 * in the shared state, not returned.
 */
#include "dlg_message.hpp"

#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_widgets.hpp"

#include <vector>

namespace {

using THandler = void (*)(GtkWidget*, gpointer);

struct TButtonSpec {
  const char* label;
  THandler handler;
};

// Buttons are packed in the listed order and the last one becomes the default, so the accepting
// button has to come last.
struct TModeSpec {
  const char* mode;
  const char* icon;
  bool entry;
  std::vector<TButtonSpec> buttons;
};

const std::vector<TModeSpec>& ModeSpecs() {
  // Static, so the references that SpecOf returns stay valid until the program ends.
  static const std::vector<TModeSpec> specs = {
      {"info", "dialog-information", false, {{"_OK", OnAccept}}},
      {"error", "dialog-error", false, {{"_OK", OnAccept}}},
      {"warning", "dialog-warning", false, {{"_OK", OnAccept}}},
      {"question", "dialog-question", false, {{"_No", OnReject}, {"_Yes", OnAccept}}},
      {"entry", "dialog-information", true, {{"_Cancel", OnReject}, {"_OK", OnEntryAccept}}},
      {"askpass", "dialog-password", true, {{"_Cancel", OnReject}, {"_OK", OnEntryAccept}}},
  };
  return specs;
}

const TModeSpec& SpecOf(const std::string& mode) {
  for (const auto& s : ModeSpecs()) {
    if (mode == s.mode) return s;
  }
  // A mode without a row of its own gets the first one, info; keep that row in front.
  return ModeSpecs().front();
}

// `label` becomes the text's label, which names the entry; null for a long
// text, which is no label.
GtkWidget* MessageRow(const TModeSpec& spec, GtkWidget*& label) {
  const auto& g = Gtk();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  auto* box = reinterpret_cast<GtkBox*>(row);
  g.gtk_box_pack_start(box, g.gtk_image_new_from_icon_name(spec.icon, GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
  // Escaped because the text is set as markup, where a plain "&" or "<" would be read as syntax.
  const std::string markup = EscapeMarkup(DisplayText(Dlg().Opt.Text));
  GtkWidget* text = NewWrappedText(markup);
  label = nullptr;
  if (!IsLongText(markup)) {  // a long one scrolls already
    // Saved before `text` is replaced by the result of ScrollWhenTall, since the entry is named by
    // the label itself.
    label = text;
    g.gtk_widget_set_hexpand(text, TRUE);
    text = ScrollWhenTall(text);
  }
  g.gtk_box_pack_start(box, text, TRUE, TRUE, 0);
  return row;
}

GtkWidget* NewEntry(const std::string& text, bool hide) {
  const auto& g = Gtk();
  GtkWidget* entry = g.gtk_entry_new();
  auto* e = reinterpret_cast<GtkEntry*>(entry);
  g.gtk_entry_set_text(e, DisplayText(text).c_str());
  if (hide) {
    g.gtk_entry_set_visibility(e, FALSE);
    AddRevealIcon(entry);
  }
  // Enter in the entry emits "activate", so it runs the same handler as the OK button.
  ConnectSignal(entry, "activate", OnEntryAccept);
  return entry;
}

// The last button is the affirmative one; it is returned.
GtkWidget* ButtonRow(const TModeSpec& spec, GtkWidget*& affirmative) {
  const auto& g = Gtk();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  g.gtk_widget_set_halign(row, GTK_ALIGN_END);
  for (const auto& b : spec.buttons) {
    GtkWidget* button = NewButton(b.label);
    ConnectSignal(button, "clicked", b.handler);
    g.gtk_box_pack_start(reinterpret_cast<GtkBox*>(row), button, FALSE, FALSE, 0);
    // Overwritten on each pass, which leaves the last button here; with no buttons the caller's
    // null would remain.
    affirmative = button;
  }
  return row;
}

}  // namespace

void RunMessageDialog(const std::string& mode, const std::string& entry_text, bool hide) {
  const auto& g = Gtk();
  const TModeSpec& spec = SpecOf(mode);
  if (Dlg().Opt.Title.empty()) Dlg().Opt.Title = "vldialog";
  GtkWidget* window = NewDialogWindow(Dlg().Opt.Title, 420, -1);
  g.gtk_window_set_keep_above(reinterpret_cast<GtkWindow*>(window), TRUE);
  GtkWidget* column = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  auto* box = reinterpret_cast<GtkBox*>(column);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(window), column);
  GtkWidget* label = nullptr;
  g.gtk_box_pack_start(box, MessageRow(spec, label), FALSE, FALSE, 0);
  if (spec.entry) {
    // askpass hides its input whatever the caller passes as `hide`; entry does so only on request.
    Dlg().Entry = NewEntry(entry_text, hide || mode == "askpass");
    NameByLabel(Dlg().Entry, label, DisplayText(Dlg().Opt.Text));
    g.gtk_box_pack_start(box, Dlg().Entry, FALSE, FALSE, 0);
  }
  GtkWidget* affirmative = nullptr;
  g.gtk_box_pack_end(box, ButtonRow(spec, affirmative), FALSE, FALSE, 0);
  ConnectSignal(window, "delete-event", OnWindowDelete);
  EscapeCancels(window);
  ShowDialogWindow(window);
  if (affirmative) MakeDefaultButton(affirmative);
  // Focus goes to the entry, so the user can type without clicking first.
  if (Dlg().Entry) g.gtk_widget_grab_focus(Dlg().Entry);
  g.gtk_main();
}
