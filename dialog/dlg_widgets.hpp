// Widget routines shared by every vldialog window: labels, style classes,
// the reveal icon of hidden entries, the top-level window, and the handlers
// that end a window with an exit code. LoadGtk must have succeeded and GTK
// must be initialised before any of them is called.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

// A label with that Pango markup, aligned to the start; wrapped on request.
GtkWidget* NewMarkupLabel(const std::string& markup, bool wrap);
// A wrapped text that may be long: a label, or past a size bound a
// read-only text view that takes no focus, in a scroller of its own.
GtkWidget* NewWrappedText(const std::string& markup);
// True when NewWrappedText gives that scroller for the markup.
bool IsLongText(const std::string& markup);
// Wraps at words, and between characters where a word does not fit; the
// label's text (or markup) decides how.
void WrapAnywhere(GtkWidget* label, const std::string& text);
// The lines of `text` that hold a long word, inserted into the buffer from
// line `first` on, wrap between characters (as a label with such a word).
void CharWrapLongLines(GtkTextBuffer* buffer, int first, std::string_view text);
// The same for the text of a check or radio button.
void WrapButtonText(GtkWidget* button, const std::string& text);
// A one-line label too long for its place ends in "…".
void EllipsizeAtEnd(GtkWidget* label);

// What a screen reader says for the widget, in place of what GTK makes of
// its label (glyphs and cut texts included).
void SetAccessibleName(GtkWidget* widget, const std::string& name);
// The control is named by its label: the label's mnemonic widget (the
// labelled-by relation) and, unless empty, `name` as its accessible name
// (a combo box keeps its own: the choice it shows).
void NameByLabel(GtkWidget* control, GtkWidget* label, const std::string& name);
// A button whose label (shown with `shown`, "_" marking the mnemonic) ends
// in "…" past a share of the work area; `name` is its accessible name and,
// when the label is cut, its tooltip.
void SetButtonLabel(GtkWidget* button, const std::string& shown, const std::string& name);
// The choices of a combo box end in "…" where they would be wider than a
// share of the work area; the active one's whole text is the tooltip.
void FitComboChoices(GtkWidget* combo);
// The combo box itself takes the focus, in place of its inner button, which
// no screen reader can see.
void FocusOnCombo(GtkWidget* combo);
// The combo box inside a folder chooser takes the focus itself.
void FocusOnChooserCombo(GtkWidget* chooser);
void AddStyleClass(GtkWidget* widget, const char* name);
// "view-reveal-symbolic" in the entry's secondary icon; a press toggles.
void AddRevealIcon(GtkWidget* entry);
// Top-level window at the screen centre with border 14 and the program icon
// (a file of that name when one exists, else an icon name). -1: natural size.
// It never grows past the work area.
GtkWidget* NewDialogWindow(const std::string& title, int width, int height);

// The part of the screen windows may take (the primary monitor's work
// area); 1024 x 768 when GDK cannot tell.
struct TWorkArea {
  int Width = 1024;
  int Height = 768;
};
TWorkArea WorkArea();
// A button whose label marks its mnemonic with "_" ("_Yes": Alt+Y presses it).
GtkWidget* NewButton(const std::string& label);
// A text for such a label that shows as it is, underscores included.
std::string NoMnemonic(const std::string& text);
// Tab passes the widget by: for containers nobody uses as a control.
void NoFocus(GtkWidget* widget);
// Shows the window with its focus drawn from the start.
void ShowDialogWindow(GtkWidget* window);

// Escape in the window is Cancel: exit code 1, nothing more asked.
void EscapeCancels(GtkWidget* window);
// The button Enter presses: the window's default, and focused.
void MakeDefaultButton(GtkWidget* button);
// `child` in a vertical scroller whose natural height stops at half the
// screen, so a long text never makes a window taller than the screen.
GtkWidget* ScrollWhenTall(GtkWidget* child);

void OnAccept(GtkWidget* button, gpointer data);
void OnReject(GtkWidget* button, gpointer data);
gboolean OnWindowDelete(GtkWidget* window, GdkEvent* event, gpointer data);
// Writes the entry's text and a line break; a failed write ends with 217.
void OnEntryAccept(GtkWidget* widget, gpointer data);
