/*
 * Runs a wizard described by a JSON spec. RunWizard reads and checks the spec, BuildWindow makes
 * the frame and records the pages and fields, and GoToPage builds a page's widgets on its first
 * visit. The state sits in the single TWizard behind Wiz(): before a page is built a field's value
 * is its pending default, afterwards what its widget shows, and FieldValue hides that difference
 * from the conditions, the summary and the output. OnNext shares the values of repeated keys,
 * validates the page and then moves on or, on the last visible page, writes the answers and quits.
 * Conditions are worked out anew from the current values whenever they are asked for, so an answer
 * can change which pages follow and which one is last.
 */
#include "dlg_wizard.hpp"

#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_theme.hpp"
#include "dlg_widgets.hpp"

#include "common/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

const char kNextLabel[] = "_Next  \u203A";

struct TWizard {
  // Pages and fields keep pointers into this document (TPage::Spec and the ShowIf members), so it
  // must not be changed or replaced once RecordPages has run.
  Json Spec;
  std::vector<TPage> Pages;
  // Pages and the key maps refer to fields by index, as the vector moves its elements while it
  // grows. Pointers to them are taken only after recording has ended.
  std::vector<TField> Fields;
  std::unordered_map<std::string, size_t> FieldOfKey;               // the first recorded field of each key
  std::unordered_map<std::string, std::vector<size_t>> SharedKeys;  // keys of more than one field
  std::vector<std::string> MadeFolders;                             // for folder defaults, in the order made
  int32_t Current = 0;
  GtkWidget* Stack = nullptr;
  GtkWidget* StepLabel = nullptr;
  GtkWidget* ErrorLabel = nullptr;
  GtkWidget* Next = nullptr;
  GtkWidget* Back = nullptr;
};

TWizard& Wiz() {
  static TWizard w;
  return w;
}

// ---- Values

std::string FieldValue(const TField& f) {
  // BuildField sets Row once the widgets are complete; a null Row therefore means there is no
  // widget to ask yet.
  if (!f.Row) return PendingValue(f);
  const auto& g = Gtk();
  if (f.Type == "entry" || f.Type == "password") {
    const char* t = g.gtk_entry_get_text(reinterpret_cast<GtkEntry*>(f.Widget));
    return t ? t : "";
  }
  if (f.Type == "folder") {
    // The name is a copy to be freed here, and null when no folder is chosen; that becomes the
    // empty string, and g_free accepts null.
    char* name = g.gtk_file_chooser_get_filename(reinterpret_cast<GtkFileChooser*>(f.Widget));
    std::string path = name ? name : "";
    g.g_free(name);
    return path;
  }
  if (f.Type == "check")
    return g.gtk_toggle_button_get_active(reinterpret_cast<GtkToggleButton*>(f.Widget)) ? "y" : "n";
  if (f.Type == "select") {
    const char* id = g.gtk_combo_box_get_active_id(reinterpret_cast<GtkComboBox*>(f.Widget));
    if (!id) return {};
    // NewSelectWidget uses the display form of each value as its id, so the value from the spec
    // has to be found again. Of two values with the same display form, the first is returned.
    for (const auto& v : f.OptionValues) {
      if (DisplayText(v) == id) return v;
    }
    return id;
  }
  std::string joined;
  for (size_t i = 0; i < f.OptionWidgets.size(); ++i) {
    if (!g.gtk_toggle_button_get_active(reinterpret_cast<GtkToggleButton*>(f.OptionWidgets[i]))) continue;
    // A radio group has one active button, so the first one found is the answer. The ticks of a
    // checklist are joined in option order: the first and third of a, b, c give "a c".
    if (f.Type == "radio") return f.OptionValues[i];
    joined += (joined.empty() ? "" : " ") + f.OptionValues[i];
  }
  return joined;
}

// Sets what a field shows, as its default would; a value that none of its
// options has leaves a choice as it is.
void SetFieldValue(TField& f, const std::string& value) {
  const auto& g = Gtk();
  if (!f.Row) {
    // Stored as the default, the value is picked up by FieldValue right away and by the widget
    // when its page is built.
    f.Default = value;
    return;
  }
  if (f.Type == "entry" || f.Type == "password") {
    g.gtk_entry_set_text(reinterpret_cast<GtkEntry*>(f.Widget), DisplayText(value).c_str());
  } else if (f.Type == "folder" && !value.empty()) {
    g.gtk_file_chooser_set_filename(reinterpret_cast<GtkFileChooser*>(f.Widget), value.c_str());
  } else if (f.Type == "check") {
    g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(f.Widget), CheckDefaultTicks(value));
  } else if (f.Type == "select") {
    g.gtk_combo_box_set_active_id(reinterpret_cast<GtkComboBox*>(f.Widget), DisplayText(value).c_str());
  }
  for (size_t i = 0; i < f.OptionWidgets.size(); ++i) {
    const bool on = f.Type == "radio" ? f.OptionValues[i] == value : ChecklistDefaultTicks(value, f.OptionValues[i]);
    // Setting the matching radio button is enough, as GTK then releases the others in its group.
    // Checklist boxes are independent, so they are also switched off, or ticks from the earlier
    // value would remain.
    if (on || f.Type == "checklist")
      g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(f.OptionWidgets[i]), on);
  }
}

std::string ValueOfKey(const std::string& key) {
  const TWizard& w = Wiz();
  // For a key that several fields share, this is the first recorded one; ShareValues keeps the
  // others in step with it. An unknown key reads as empty.
  const auto it = w.FieldOfKey.find(key);
  return it == w.FieldOfKey.end() ? std::string() : FieldValue(w.Fields[it->second]);
}

// Makes the folder with its missing parents, remembering each one made.
bool MakeFolder(const std::string& path) {
  int error = 0;
  // The search starts at 1 to pass over the root slash. "/a/b/c" is handled as "/a", "/a/b" and
  // finally, when no slash is left, the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) == 0) {
      Wiz().MadeFolders.push_back(part);
    } else if (errno != EEXIST) {
      // The loop goes on after a failure, since a parent that cannot be made may not matter if the
      // full path exists. The folder test below decides, and the last error kept here serves the
      // message.
      error = errno;
    }
    if (slash == std::string::npos) break;
  }
  if (IsFolder(path, ELinks::Follow)) return true;
  // No recorded error although the path is not a folder means that something else stands there
  // under that name, hence ENOTDIR.
  std::fprintf(stderr, "vldialog: cannot create the folder %s: %s\n", path.c_str(),
               std::strerror(error ? error : ENOTDIR));
  return false;
}

// The folders the written folder answers lie in, as device and inode.
std::set<std::pair<dev_t, ino_t>> FoldersInUse() {
  std::set<std::pair<dev_t, ino_t>> in_use;
  for (const auto& f : Wiz().Fields) {
    if (f.Type != "folder") continue;
    // Walks up from the answer: "/a/b" is followed by "/a" and then by the empty string, which
    // ends the loop.
    for (std::string path = FieldValue(f); !path.empty(); path = path.substr(0, path.rfind('/'))) {
      struct stat st {};
      // Device and inode identify the folder itself, so an answer that reaches it through a link
      // or another spelling still protects it.
      if (::stat(path.c_str(), &st) == 0) in_use.emplace(st.st_dev, st.st_ino);
      // A relative path ends in a part without a slash; cutting at npos would return the same text
      // again and the loop would not end.
      if (path.rfind('/') == std::string::npos) break;
    }
  }
  return in_use;
}

// Folders made for defaults go again, deepest first and only when empty,
// unless Finish wrote an answer inside them: leaving the wizard writes nothing.
void RemoveUnusedFolders(bool finished) {
  const auto in_use = finished ? FoldersInUse() : std::set<std::pair<dev_t, ino_t>>();
  const auto& made = Wiz().MadeFolders;
  // MakeFolder records a parent before its child, so going backwards removes the child first and
  // can leave the parent empty in turn.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st {};
    // lstat does not follow links, so a link that now stands at the recorded path is left alone.
    // rmdir itself refuses a folder that has something in it.
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || in_use.count({st.st_dev, st.st_ino})) continue;
    ::rmdir(it->c_str());
  }
}

// ---- Flow

void BuildPage(size_t index);

std::string Escaped(const std::string& text) { return EscapeMarkup(DisplayText(text)); }

// Values are looked up by key through ValueOfKey, so a condition can depend on a field whose page
// has not been built yet.
bool ShowIfHolds(const Json* condition) { return ConditionHolds(condition, ValueOfKey); }

bool PageVisible(int32_t index) { return ShowIfHolds(Wiz().Pages[static_cast<size_t>(index)].ShowIf); }

bool IsLast(int32_t index) {
  // Hidden pages do not count: of three pages with the third hidden, the second is the last. The
  // result can change with any answer, so it is asked for again and not stored.
  for (int32_t i = index + 1; i < static_cast<int32_t>(Wiz().Pages.size()); ++i) {
    if (PageVisible(i)) return false;
  }
  return true;
}

bool HasPageBefore(int32_t index) {
  for (int32_t i = 0; i < index; ++i) {
    if (PageVisible(i)) return true;
  }
  return false;
}

void UpdateFieldVisibility() {
  for (const auto& f : Wiz().Fields) {
    if (f.ShowIf) Gtk().gtk_widget_set_visible(f.Row, ShowIfHolds(f.ShowIf));
  }
}

void UpdateStepLabel() {
  const TWizard& w = Wiz();
  // With four pages, the second hidden and the third current, this counts 2 of 3: hidden pages add
  // to neither number.
  int position = 0, total = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(w.Pages.size()); ++i) {
    if (!PageVisible(i)) continue;
    ++total;
    if (i <= w.Current) ++position;
  }
  const std::string text = "Step " + std::to_string(position) + " of " + std::to_string(total);
  Gtk().gtk_label_set_markup(reinterpret_cast<GtkLabel*>(w.StepLabel),
                             ("<span size=\"small\">" + EscapeMarkup(text) + "</span>").c_str());
}

void ShowError(const std::string& message) {
  Gtk().gtk_label_set_markup(
      reinterpret_cast<GtkLabel*>(Wiz().ErrorLabel),
      message.empty() ? "" : ("<span foreground=\"#d33\">" + Escaped(message) + "</span>").c_str());
}

// A value from a spec default can hold a line break on a page never shown.
std::string LineBreakAnywhere() {
  // ValidatePage looks at the fields of one page as it is left, so OnNext runs this check over the
  // fields of all pages just before writing.
  for (const auto& f : Wiz().Fields) {
    if (!WritesAnswer(f)) continue;
    const std::string value = FieldValue(f);
    if (value.find_first_of("\r\n") != std::string::npos) return FieldMessage(f, value, "");
  }
  return {};
}

// The fields of that page whose conditions hold, in order.
std::vector<const TField*> ShownFields(int32_t index) {
  const TWizard& w = Wiz();
  std::vector<const TField*> shown;
  for (const size_t i : w.Pages[static_cast<size_t>(index)].Fields) {
    // The pointers stay valid because no field is added after RecordPages. Only the fields' own
    // conditions are tested here; whether the page is visible is for the caller to ask.
    if (ShowIfHolds(w.Fields[i].ShowIf)) shown.push_back(&w.Fields[i]);
  }
  return shown;
}

// A key asked on two pages (alternative pages with complementary
// conditions) is one answer: what the user gave for it on the page being
// left, where it is shown, becomes the value of every field of that key.
void ShareValues(int32_t index) {
  TWizard& w = Wiz();
  if (w.SharedKeys.empty()) return;
  for (const TField* f : ShownFields(index)) {
    const auto shared = w.SharedKeys.find(f->Key);
    if (shared == w.SharedKeys.end()) continue;
    // If a key is asked on the second and the fourth page, leaving the second copies its value to
    // the field on the fourth, as a default when that page is not built yet. This must happen
    // before validation and conditions are looked at, since ValueOfKey reads the first recorded
    // field, which may be the one on the other page.
    const std::string value = FieldValue(*f);
    for (const size_t other : shared->second) {
      if (&w.Fields[other] != f) SetFieldValue(w.Fields[other], value);
    }
  }
}

std::string SummaryLine(int32_t index) {
  std::string line;
  for (const TField* f : ShownFields(index)) {
    if (!WritesAnswer(*f)) continue;
    const std::string value = FieldValue(*f);
    if (!line.empty()) line += "  \u00B7  ";
    // An empty answer is shown as a dash, so the reader sees that the field was left blank.
    line += Escaped(f->SummaryName) + ": <b>" + (value.empty() ? "\u2014" : Escaped(SummaryValue(*f, value))) + "</b>";
  }
  return line;
}

void BuildSummary(int32_t index) {
  const TWizard& w = Wiz();
  std::string text;
  for (int32_t p = 0; p < static_cast<int32_t>(w.Pages.size()); ++p) {
    // The summary leaves out itself and the hidden pages, and below also pages without an answer
    // to show. GoToPage rebuilds the text on each visit, because going back may have changed the
    // answers.
    if (p == index || !PageVisible(p)) continue;
    const std::string line = SummaryLine(p);
    if (line.empty()) continue;
    text += "<span size=\"small\" alpha=\"70%\">" + Escaped(w.Pages[static_cast<size_t>(p)].Title) + "</span>\n" +
            line + "\n\n";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  GtkWidget* label = w.Pages[static_cast<size_t>(index)].SummaryLabel;
  Gtk().gtk_label_set_markup(reinterpret_cast<GtkLabel*>(label), text.c_str());
  // The way to wrap depends on the answers, known only now.
  WrapAnywhere(label, text);
}

std::string ValidatePage(int32_t index) {
  for (const TField* f : ShownFields(index)) {
    // Stops at the first problem, so one message is shown at a time. A field that repeats another
    // is given that field's current value to compare with; hidden fields are not checked.
    const std::string m = FieldMessage(*f, FieldValue(*f), f->ConfirmOf.empty() ? "" : ValueOfKey(f->ConfirmOf));
    if (!m.empty()) return m;
  }
  return {};
}

void FocusFirstField(int32_t index) {
  for (const TField* f : ShownFields(index)) {
    // Radio and checklist fields have no single widget, so their first option stands in. Notes
    // have neither and are passed over; if nothing is found, the focus stays where it was.
    GtkWidget* first = f->Widget ? f->Widget : (f->OptionWidgets.empty() ? nullptr : f->OptionWidgets[0]);
    if (!first) continue;
    Gtk().gtk_widget_grab_focus(first);
    return;
  }
}

// Shows the page (skipping hidden ones in that direction); Next (or Finish)
// becomes the default button and the page's first shown field gets the focus.
void GoToPage(int32_t index, bool forward) {
  TWizard& w = Wiz();
  const auto& g = Gtk();
  const int32_t last = static_cast<int32_t>(w.Pages.size()) - 1;
  while (index >= 0 && index <= last && !PageVisible(index)) index += forward ? 1 : -1;
  // When no visible page lies in that direction the loop runs off the end, to -1 or one past the
  // last; this brings it back to a real index, even if that page is hidden.
  index = index < 0 ? 0 : (index > last ? last : index);
  w.Current = index;
  const TPage& page = w.Pages[static_cast<size_t>(index)];
  // The order matters: the page has to be in the stack before it can be chosen by name, and
  // BuildPage shows every row, so the field conditions are applied after it.
  if (!page.PageWidget) BuildPage(static_cast<size_t>(index));
  if (page.Type == "summary") BuildSummary(index);
  UpdateFieldVisibility();
  g.gtk_stack_set_visible_child_name(reinterpret_cast<GtkStack*>(w.Stack), DisplayText(page.Id).c_str());
  g.gtk_widget_set_sensitive(w.Back, HasPageBefore(index));
  UpdateStepLabel();
  // The label of the last step comes from the spec when it holds a string there, else it is
  // "Finish". It is chosen on each page change, as the answers decide which page is last.
  const Json* finish = JsonMember(w.Spec, "finish_label");
  const std::string finish_text = finish && finish->is_string() ? DisplayText(finish->get<std::string>()) : "";
  if (!IsLast(index)) {
    SetButtonLabel(w.Next, kNextLabel, "Next");
  } else if (finish_text.empty() && !(finish && finish->is_string())) {
    SetButtonLabel(w.Next, "_Finish", "Finish");
  } else {
    // This text comes from the spec, so its underscores are doubled to show as they are; the
    // accessible name gets the text unchanged.
    SetButtonLabel(w.Next, NoMnemonic(finish_text), finish_text);
  }
  ShowError("");
  // This also focuses Next. The field focused afterwards takes the focus over while Next stays the
  // default, and a page without fields keeps the focus on Next.
  MakeDefaultButton(w.Next);
  FocusFirstField(index);
}

void WriteAnswers() {
  const std::string text = AnswerText(Wiz().Fields, ValueOfKey);
  const std::string& out = Dlg().Opt.OutPath;
  if (out.empty()) {
    if (!WriteStdout(text)) EndUnhandled(std::string("cannot write standard output: ") + std::strerror(errno));
    return;
  }
  // An empty result means the file was written; otherwise it is the text of the error.
  const std::string e = WriteAnswersFile(out, text);
  if (!e.empty()) EndUnhandled(e);
}

void OnNext(GtkWidget*, gpointer) {
  TWizard& w = Wiz();
  ShareValues(w.Current);
  std::string message = ValidatePage(w.Current);
  // The check over all pages is made only when this page is in order and is the last one, so the
  // nearest problem is reported first.
  if (message.empty() && IsLast(w.Current)) message = LineBreakAnywhere();
  if (!message.empty()) {
    ShowError(message);
    // Staying on the page leaves the widgets as they are, so nothing typed is lost.
    return;
  }
  if (IsLast(w.Current)) {
    WriteAnswers();
    Dlg().ExitCode = 0;
    Gtk().gtk_main_quit();
    return;
  }
  GoToPage(w.Current + 1, true);
}

void OnBack(GtkWidget*, gpointer) {
  TWizard& w = Wiz();
  // The values are shared but not validated, so one can go back from a page that is not filled in
  // properly.
  ShareValues(w.Current);
  // Asked again here, because the Back button was enabled by the answers as they stood when the
  // page was opened, and these may have changed since.
  if (HasPageBefore(w.Current)) GoToPage(w.Current - 1, false);
}

// ---- Building

const int kRowSpacing = 6;
const size_t kFanOut = 32;

GtkBox* AsBox(GtkWidget* w) { return reinterpret_cast<GtkBox*>(w); }

void Pack(GtkWidget* box, GtkWidget* child) { Gtk().gtk_box_pack_start(AsBox(box), child, FALSE, FALSE, 0); }

// GTK styles a box's child through a path over all of the box's children, so
// one box of n rows takes n² steps to build and show. The rows of a long page
// go into nested boxes of at most kFanOut children each, spaced as the page.
class TRowColumn {
 public:
  TRowColumn(GtkWidget* page_box, size_t rows) : top_(page_box) {
    // One level is added for each further power of 32: up to 32 rows go straight into the page
    // box, 33 to 1024 use one level of nested boxes, and 1025 to 32768 use two.
    for (size_t span = kFanOut; span < rows; span *= kFanOut) levels_.emplace_back();
  }
  void Add(GtkWidget* row) { Pack(Slot(0), row); }

 private:
  struct TLevel {
    GtkWidget* Box = nullptr;
    size_t Used = 0;
  };
  GtkWidget* Slot(size_t level) {
    // Level 0 holds the rows and each higher level holds the boxes below it; past the last level
    // comes the page box, which ends the recursion. A hundred rows make four boxes of 32, 32, 32
    // and 4 in the page box.
    if (level == levels_.size()) return top_;
    TLevel& l = levels_[level];
    if (!l.Box || l.Used == kFanOut) {
      l.Box = Gtk().gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
      // The recursion can open a new box further up when that level is full as well. `l` stays
      // valid meanwhile, since the levels are all created in the constructor.
      Pack(Slot(level + 1), l.Box);
      l.Used = 0;
    }
    ++l.Used;
    return l.Box;
  }
  GtkWidget* top_;
  std::vector<TLevel> levels_;
};

const Json* ObjectMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  // A member of another type counts as absent, so callers need to test for null only.
  return m && m->is_object() ? m : nullptr;
}

int SizeOf(const Json& spec, const char* name, int def) {
  const Json* m = JsonMember(spec, name);
  // Read as a double, so a figure with a fraction is accepted and cut to a whole number.
  // CheckWizardSpec has passed the spec before this runs.
  return m ? static_cast<int>(m->get<double>()) : def;
}

GtkWidget* NewEntryWidget(const TField& f, const Json& field) {
  const auto& g = Gtk();
  GtkWidget* entry = g.gtk_entry_new();
  auto* e = reinterpret_cast<GtkEntry*>(entry);
  g.gtk_entry_set_text(e, DisplayText(f.Default).c_str());
  const std::string placeholder = JsonStr(field, "placeholder");
  if (!placeholder.empty()) g.gtk_entry_set_placeholder_text(e, DisplayText(placeholder).c_str());
  if (f.Type == "password") {
    g.gtk_entry_set_visibility(e, FALSE);
    AddRevealIcon(entry);
  }
  ConnectSignal(entry, "activate", OnNext);  // Enter moves on, as the Next button does
  return entry;
}

GtkWidget* NewFolderWidget(const TField& f, const Json& field) {
  const auto& g = Gtk();
  const std::string title = JsonStr(field, "label", "Folder");
  GtkWidget* chooser = g.gtk_file_chooser_button_new(DisplayText(title.empty() ? "Folder" : title).c_str(),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (!f.Default.empty())
    g.gtk_file_chooser_set_filename(reinterpret_cast<GtkFileChooser*>(chooser), f.Default.c_str());
  return chooser;
}

GtkWidget* NewCheckWidget(const TField& f, const Json& field) {
  const auto& g = Gtk();
  std::string text = JsonStr(field, "text");
  if (text.empty()) text = JsonStr(field, "label");
  if (text.empty()) text = f.Key;
  text = DisplayText(text);
  GtkWidget* check = g.gtk_check_button_new_with_label(text.c_str());
  WrapButtonText(check, text);
  g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(check), CheckDefaultTicks(f.Default));
  return check;
}

void AddOptionButtons(TField& f, GtkWidget* row) {
  const auto& g = Gtk();
  GtkWidget* group = nullptr;
  for (size_t i = 0; i < f.OptionValues.size(); ++i) {
    const std::string label = DisplayText(f.OptionLabels[i]);
    GtkWidget* b = f.Type == "radio" ? g.gtk_radio_button_new_with_label_from_widget(
                                           reinterpret_cast<GtkRadioButton*>(group), label.c_str())
                                     : g.gtk_check_button_new_with_label(label.c_str());
    // The first radio button is made with a null group and starts a new one; the others join it.
    // Check buttons do not use the group.
    if (!group) group = b;
    WrapButtonText(b, label);
    const bool on =
        f.Type == "radio" ? f.OptionValues[i] == f.Default : ChecklistDefaultTicks(f.Default, f.OptionValues[i]);
    // GTK makes the first button of a radio group active by itself, so a default that matches no
    // option leaves the first one as the answer.
    if (on) g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(b), TRUE);
    // One button is added per option and in the same order, so OptionWidgets[i] belongs to
    // OptionValues[i]; FieldValue and SetFieldValue depend on that.
    f.OptionWidgets.push_back(b);
    Pack(row, b);
  }
}

GtkWidget* NewSelectWidget(const TField& f) {
  const auto& g = Gtk();
  GtkWidget* combo = g.gtk_combo_box_text_new();
  auto* c = reinterpret_cast<GtkComboBoxText*>(combo);
  for (size_t i = 0; i < f.OptionValues.size(); ++i) {
    g.gtk_combo_box_text_append(c, DisplayText(f.OptionValues[i]).c_str(), DisplayText(f.OptionLabels[i]).c_str());
  }
  // A default that matches no id leaves nothing chosen, and the field then reads as empty. The
  // choice is made before FitComboChoices, which takes the tooltip from it.
  g.gtk_combo_box_set_active_id(reinterpret_cast<GtkComboBox*>(combo), DisplayText(f.Default).c_str());
  FitComboChoices(combo);
  return combo;
}

// The field's label when it has one that is a label widget (a long one is a
// text view), else null.
GtkWidget* AddLabels(GtkWidget* row, const Json& field) {
  const std::string label = JsonStr(field, "label");
  GtkWidget* shown = nullptr;
  if (!label.empty()) {
    const std::string markup = "<b>" + EscapeMarkup(DisplayText(label)) + "</b>";
    GtkWidget* text = NewWrappedText(markup);
    Pack(row, text);
    // The same test decides inside NewWrappedText. A long text comes back as a scroller, which
    // must not be passed on as a GtkLabel to NameByLabel.
    if (!IsLongText(markup)) shown = text;
  }
  const std::string hint = JsonStr(field, "hint");
  if (hint.empty()) return shown;
  GtkWidget* h = NewWrappedText("<span size=\"small\">" + EscapeMarkup(DisplayText(hint)) + "</span>");
  AddStyleClass(h, "vl-sub");
  Pack(row, h);
  return shown;
}

void AddTypeWidget(TField& f, GtkWidget* row, const Json& field) {
  if (f.Type == "entry" || f.Type == "password") {
    f.Widget = NewEntryWidget(f, field);
  } else if (f.Type == "folder") {
    f.Widget = NewFolderWidget(f, field);
  } else if (f.Type == "check") {
    f.Widget = NewCheckWidget(f, field);
  } else if (f.Type == "select") {
    f.Widget = NewSelectWidget(f);
  } else if (f.Type == "radio" || f.Type == "checklist") {
    AddOptionButtons(f, row);
  }
  // Radio and checklist buttons have packed themselves into the row and leave Widget null.
  if (f.Widget) Pack(row, f.Widget);
}

std::string SummaryNameOf(const Json& field) {
  for (const char* name : {"summary", "label", "text", "key"}) {
    const std::string v = JsonStr(field, name);
    if (!v.empty()) return v;
  }
  return {};
}

void RecordField(TField f) {
  TWizard& w = Wiz();
  const size_t index = w.Fields.size();
  // emplace fails when the key is known, which marks a repeated key. At the first repeat the
  // original field is entered too: fields 2, 5 and 7 with one key give the list 2, 5, 7, while
  // FieldOfKey stays at 2.
  if (!w.FieldOfKey.emplace(f.Key, index).second) {
    auto& shared = w.SharedKeys[f.Key];
    if (shared.empty()) shared.push_back(w.FieldOfKey[f.Key]);
    shared.push_back(index);
  }
  // The page has to be recorded already. PageIndex and Key are read before the field is moved into
  // the vector below.
  w.Pages[static_cast<size_t>(f.PageIndex)].Fields.push_back(index);
  w.Fields.push_back(std::move(f));
}

// Every field is recorded but a note without a condition, which is only shown.
bool RecordsField(const Json& field) {
  // RecordPages and BuildPage both decide by this test. If they differed, BuildPage would pair
  // field objects with the wrong recorded fields.
  return JsonStr(field, "type", "entry") != "note" || ObjectMember(field, "show_if");
}

// The default folder is made when the wizard starts, so the chooser shows
// the path that Finish writes; one that cannot be made shows and writes nothing.
TField ReadField(int32_t page_index, const Json& field) {
  TField f;
  f.Key = JsonStr(field, "key");
  f.Type = JsonStr(field, "type", "entry");
  f.Default = PrefilledDefault(Dlg().Answers, f.Key, JsonStr(field, "default"));
  f.ConfirmOf = JsonStr(field, "confirm_of");
  f.SummaryName = SummaryNameOf(field);
  f.ShowIf = ObjectMember(field, "show_if");
  f.PageIndex = page_index;
  ReadOptions(field, f);
  if (f.Type == "folder" && !f.Default.empty()) {
    char* cwd = ::getcwd(nullptr, 0);
    // The folder is made before its path is worked out against the working directory; "/" stands
    // in when that directory cannot be told. A failure leaves the default empty.
    f.Default = MakeFolder(f.Default) ? FolderPath(f.Default, cwd ? cwd : "/") : std::string();
    std::free(cwd);
  }
  return f;
}

// Builds the widgets of one field into its row; `f` is null for a note that
// is not recorded.
void BuildField(TField* f, TRowColumn& column, const Json& field) {
  const auto& g = Gtk();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  if (JsonStr(field, "type", "entry") == "note") {
    // The text of a note goes in as Pango markup and may hold tags, unlike labels and hints, which
    // are escaped.
    GtkWidget* note = NewWrappedText(DisplayText(JsonStr(field, "text")));
    const Json* dim = JsonMember(field, "dim");
    if (dim && dim->is_boolean() && dim->get<bool>()) AddStyleClass(note, "vl-sub");
    Pack(row, note);
  } else {
    GtkWidget* label = AddLabels(row, field);
    // `f` is not null here: RecordsField turns down nothing but notes, and those took the other
    // branch.
    AddTypeWidget(*f, row, field);
    // A check box says its own text; the other controls say their label.
    if (f->Widget && f->Type != "check") {
      const std::string name = JsonStr(field, "label");
      const bool entry = f->Type == "entry" || f->Type == "password";
      // Entries get a spoken name, from the summary name if there is no label. For a folder or
      // select field the name is left empty, so the combo box goes on announcing its choice.
      NameByLabel(f->Widget, label, entry ? DisplayText(name.empty() ? f->SummaryName : name) : "");
      if (f->Type == "folder") FocusOnChooserCombo(f->Widget);
    }
    g.gtk_widget_set_margin_bottom(row, 6);
  }
  // From here on FieldValue and SetFieldValue use the widgets in place of the default, so they
  // must be complete by now.
  if (f) f->Row = row;
  column.Add(row);
}

GtkWidget* NewHeader() {
  const auto& g = Gtk();
  const Json& spec = Wiz().Spec;
  GtkWidget* header = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  const std::string logo = JsonStr(spec, "logo");
  struct stat st {};
  // stat follows links, so a link to an image file works; anything but a regular file leaves the
  // header without a logo.
  if (!logo.empty() && ::stat(logo.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    Pack(header, g.gtk_image_new_from_file(logo.c_str()));
  GtkWidget* lines = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* heading = NewMarkupLabel(EscapeMarkup(DisplayText(JsonStr(spec, "heading", Dlg().Opt.Title))), false);
  AddStyleClass(heading, "vl-title");
  EllipsizeAtEnd(heading);
  Pack(lines, heading);
  const std::string sub = JsonStr(spec, "subheading");
  if (!sub.empty()) {
    GtkWidget* s = NewWrappedText(EscapeMarkup(DisplayText(sub)));
    AddStyleClass(s, "vl-sub");
    Pack(lines, s);
  }
  g.gtk_widget_set_hexpand(lines, TRUE);
  g.gtk_box_pack_start(AsBox(header), lines, TRUE, TRUE, 0);
  // Widgets packed at the end line up from the right edge inwards: the theme button is outermost
  // and the step label stands to its left.
  g.gtk_box_pack_end(AsBox(header), NewThemeButton(), FALSE, FALSE, 0);
  Wiz().StepLabel = NewMarkupLabel("", false);
  g.gtk_widget_set_halign(Wiz().StepLabel, GTK_ALIGN_END);
  AddStyleClass(Wiz().StepLabel, "vl-sub");
  g.gtk_box_pack_end(AsBox(header), Wiz().StepLabel, FALSE, FALSE, 0);
  return header;
}

// Every page and field is recorded at the start; a page's widgets are built
// when it is first shown, so the window opens as fast for many pages as for one.
void RecordPages() {
  TWizard& w = Wiz();
  const Json& pages = w.Spec["pages"];
  for (size_t i = 0; i < pages.size(); ++i) {
    const Json& page = pages[i];
    TPage p;
    p.Id = PageId(page, i);
    p.Title = JsonStr(page, "title");
    p.Type = JsonStr(page, "type", "form");
    p.Spec = &page;
    p.ShowIf = ObjectMember(page, "show_if");
    // The page goes in before its fields are read, because RecordField adds each field's index to
    // it.
    w.Pages.push_back(p);
    const Json* fields = JsonMember(page, "fields");
    if (!fields || !fields->is_array()) continue;
    for (const Json& field : *fields) {
      if (RecordsField(field)) RecordField(ReadField(static_cast<int32_t>(i), field));
    }
  }
}

void BuildPage(size_t index) {
  const auto& g = Gtk();
  TWizard& w = Wiz();
  TPage& p = w.Pages[index];
  const Json& page = *p.Spec;
  // A set PageWidget is also the mark that the page has been built, so GoToPage does not come here
  // twice for it.
  p.PageWidget = g.gtk_scrolled_window_new(nullptr, nullptr);
  NoFocus(p.PageWidget);
  g.gtk_scrolled_window_set_policy(reinterpret_cast<GtkScrolledWindow*>(p.PageWidget), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
  GtkWidget* box = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
  g.gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(box), 6);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(p.PageWidget), box);
  if (!p.Title.empty()) {
    GtkWidget* t = NewWrappedText("<span size=\"large\"><b>" + EscapeMarkup(DisplayText(p.Title)) + "</b></span>");
    g.gtk_widget_set_margin_bottom(t, 4);
    Pack(box, t);
  }
  const std::string text = JsonStr(page, "text");
  if (!text.empty()) {
    GtkWidget* t = NewWrappedText(DisplayText(text));
    g.gtk_widget_set_margin_bottom(t, 8);
    Pack(box, t);
  }
  if (p.Type == "summary") {
    p.SummaryLabel = NewMarkupLabel("", true);
    g.gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(p.SummaryLabel), TRUE);
    Pack(box, p.SummaryLabel);
  }
  const Json* fields = JsonMember(page, "fields");
  if (fields && fields->is_array()) {
    // The size covers notes that are not recorded as well, since they take up a row too.
    TRowColumn column(box, fields->size());
    size_t next = 0;  // the page's recorded fields come in the order of its field objects
    for (const Json& field : *fields) {
      BuildField(RecordsField(field) ? &w.Fields[p.Fields[next++]] : nullptr, column, field);
    }
  }
  // GoToPage selects the page by this same display form of its id, so the two have to stay alike.
  g.gtk_stack_add_named(reinterpret_cast<GtkStack*>(w.Stack), p.PageWidget, DisplayText(p.Id).c_str());
  // The window is already open when later pages are built, and new GTK widgets start out hidden. A
  // stack also switches only to a child that is visible.
  g.gtk_widget_show_all(p.PageWidget);
}

GtkWidget* NewButtonRow() {
  const auto& g = Gtk();
  TWizard& w = Wiz();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* cancel = NewButton("_Cancel");
  ConnectSignal(cancel, "clicked", OnReject);
  Pack(row, cancel);
  // NewButton switches mnemonics on, and SetButtonLabel then supplies the real text with its width
  // limit, tooltip and accessible name.
  w.Next = NewButton("");
  SetButtonLabel(w.Next, kNextLabel, "Next");
  g.gtk_widget_set_size_request(w.Next, 110, -1);
  ConnectSignal(w.Next, "clicked", OnNext);
  g.gtk_box_pack_end(AsBox(row), w.Next, FALSE, FALSE, 0);
  w.Back = NewButton("");
  SetButtonLabel(w.Back, "\u2039  _Back", "Back");
  ConnectSignal(w.Back, "clicked", OnBack);
  g.gtk_box_pack_end(AsBox(row), w.Back, FALSE, FALSE, 0);
  return row;
}

GtkWidget* BuildWindow() {
  const auto& g = Gtk();
  TWizard& w = Wiz();
  TDialogOptions& o = Dlg().Opt;
  // Title and icon are stored in the options before the window is made: NewDialogWindow reads the
  // icon from there, and NewHeader falls back on the title when the spec has no heading.
  o.Title = JsonStr(w.Spec, "title", "Setup");
  const std::string icon = JsonStr(w.Spec, "icon");
  if (!icon.empty()) o.Icon = icon;
  GtkWidget* window = NewDialogWindow(o.Title, SizeOf(w.Spec, "width", 680), SizeOf(w.Spec, "height", 560));
  GtkWidget* column = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(window), column);
  Pack(column, NewHeader());
  Pack(column, g.gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  w.Stack = g.gtk_stack_new();
  g.gtk_stack_set_transition_type(reinterpret_cast<GtkStack*>(w.Stack), GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  g.gtk_widget_set_vexpand(w.Stack, TRUE);
  g.gtk_box_pack_start(AsBox(column), w.Stack, TRUE, TRUE, 0);
  RecordPages();
  w.ErrorLabel = NewMarkupLabel("", true);
  Pack(column, w.ErrorLabel);
  g.gtk_box_pack_end(AsBox(column), NewButtonRow(), FALSE, FALSE, 0);
  ConnectSignal(window, "delete-event", OnWindowDelete);
  EscapeCancels(window);
  return window;
}

}  // namespace

int RunWizard(const std::string& spec_path) {
  // One byte more than the limit is asked for, so that a file of exactly the limit passes while a
  // larger one can be told apart.
  const auto text = ReadOptionalFile(spec_path, kWizardSpecBytes + 1);
  if (!text) throw std::runtime_error("cannot read the wizard spec " + spec_path);
  if (text->size() > kWizardSpecBytes) {
    std::fprintf(stderr, "vldialog: spec is too large (over %zu bytes)\n", kWizardSpecBytes);
    return 2;
  }
  TWizard& w = Wiz();
  w.Spec = ParseJson(*text);
  // The spec is checked before any widget is made or default folder created, so a bad one ends
  // with code 2 and leaves nothing behind.
  const std::string problem = CheckWizardSpec(w.Spec);
  if (!problem.empty()) {
    std::fprintf(stderr, "vldialog: %s\n", problem.c_str());
    return 2;
  }
  GtkWidget* window = BuildWindow();
  GoToPage(0, true);  // first, so the window never shows without a page
  ShowDialogWindow(window);
  UpdateFieldVisibility();  // showing the window showed every row
  Gtk().gtk_main();
  // Runs while the window still exists, because the folder answers are read from its widgets. Code
  // 0 is set here only by OnNext after writing; Cancel, Escape and closing the window give 1, and
  // the empty folders made for defaults are then removed.
  RemoveUnusedFolders(Dlg().ExitCode == 0);
  return Dlg().ExitCode;
}
