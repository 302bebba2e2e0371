#include "dlg_wizard.hpp"

#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_theme.hpp"
#include "dlg_widgets.hpp"
#include "dlg_wizard_flow.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <stdexcept>

namespace {

const size_t kSpecBytes = 4 * 1024 * 1024;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

const Json* ObjectMember(const Json& obj, const char* key) {
  const Json* m = JsonMember(obj, key);
  return m && m->is_object() ? m : nullptr;
}

std::string PageId(const Json& page, size_t index) { return JsonStr(page, "id", "p" + std::to_string(index)); }

std::string CheckSize(const Json& spec, const char* name) {
  const Json* m = JsonMember(spec, name);
  if (!m) return {};
  if (m->is_number() && m->get<double>() >= 200 && m->get<double>() <= 8192) return {};
  return std::string("spec \"") + name + "\" must be a number from 200 to 8192";
}

int SizeOf(const Json& spec, const char* name, int def) {
  const Json* m = JsonMember(spec, name);
  return m ? static_cast<int>(m->get<double>()) : def;
}

std::string CheckFields(const Json& page, const std::string& id, std::set<std::string>& keys) {
  const Json* fields = JsonMember(page, "fields");
  if (!fields || !fields->is_array()) return {};
  for (size_t i = 0; i < fields->size(); ++i) {
    const Json& f = (*fields)[i];
    if (!f.is_object()) return "spec page \"" + id + "\": field " + std::to_string(i + 1) + " is not an object";
    const std::string key = JsonStr(f, "key");
    // A key or default with a line break would write a line of its own into the answers.
    if (key.find_first_of("\r\n=") != std::string::npos)
      return "spec field key " + WriteJson(key) + " holds a line break or \"=\"";
    // A shown field's default is refused by its page's check, where the user
    // can mend it; one that may stay hidden could never be mended.
    const bool may_hide = JsonMember(page, "show_if") || JsonMember(f, "show_if");
    if (may_hide && JsonStr(f, "default").find_first_of("\r\n") != std::string::npos)
      return "spec field " + WriteJson(key) + ": the default holds a line break";
    if (!key.empty() && !keys.insert(key).second) return "spec has two fields with the key \"" + key + "\"";
  }
  return {};
}

GtkBox* AsBox(GtkWidget* w) { return reinterpret_cast<GtkBox*>(w); }

void Pack(GtkWidget* box, GtkWidget* child) { Gtk().gtk_box_pack_start(AsBox(box), child, FALSE, FALSE, 0); }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

GtkWidget* NewFolderWidget(TField& f, const Json& field) {
  const auto& g = Gtk();
  const std::string title = JsonStr(field, "label", "Folder");
  GtkWidget* chooser = g.gtk_file_chooser_button_new(DisplayText(title.empty() ? "Folder" : title).c_str(),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (f.Default.empty()) return chooser;
  if (IsFolder(f.Default)) {
    g.gtk_file_chooser_set_filename(reinterpret_cast<GtkFileChooser*>(chooser), f.Default.c_str());
  } else {
    f.MissingFolder = f.Default;
  }
  return chooser;
}

GtkWidget* NewCheckWidget(const TField& f, const Json& field) {
  const auto& g = Gtk();
  std::string text = JsonStr(field, "text");
  if (text.empty()) text = JsonStr(field, "label");
  if (text.empty()) text = f.Key;
  GtkWidget* check = g.gtk_check_button_new_with_label(DisplayText(text).c_str());
  const std::string d = Lower(f.Default);
  g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(check), d == "y" || d == "yes");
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
    if (!group) group = b;
    const bool on =
        f.Type == "radio" ? f.OptionValues[i] == f.Default : ChecklistDefaultTicks(f.Default, f.OptionValues[i]);
    if (on) g.gtk_toggle_button_set_active(reinterpret_cast<GtkToggleButton*>(b), TRUE);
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
  g.gtk_combo_box_set_active_id(reinterpret_cast<GtkComboBox*>(combo), DisplayText(f.Default).c_str());
  return combo;
}

void AddLabels(GtkWidget* row, const Json& field) {
  const std::string label = JsonStr(field, "label");
  if (!label.empty()) Pack(row, NewMarkupLabel("<b>" + EscapeMarkup(DisplayText(label)) + "</b>", true));
  const std::string hint = JsonStr(field, "hint");
  if (hint.empty()) return;
  GtkWidget* h = NewMarkupLabel("<span size=\"small\">" + EscapeMarkup(DisplayText(hint)) + "</span>", true);
  AddStyleClass(h, "vl-sub");
  Pack(row, h);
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
  if (f.Widget) Pack(row, f.Widget);
}

std::string SummaryNameOf(const Json& field) {
  for (const char* name : {"summary", "label", "text", "key"}) {
    const std::string v = JsonStr(field, name);
    if (!v.empty()) return v;
  }
  return {};
}

GtkWidget* NewHeader() {
  const auto& g = Gtk();
  const Json& spec = Wiz().Spec;
  GtkWidget* header = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  const std::string logo = JsonStr(spec, "logo");
  struct stat st {};
  if (!logo.empty() && ::stat(logo.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    Pack(header, g.gtk_image_new_from_file(logo.c_str()));
  GtkWidget* lines = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* heading = NewMarkupLabel(EscapeMarkup(DisplayText(JsonStr(spec, "heading", Dlg().Opt.Title))), false);
  AddStyleClass(heading, "vl-title");
  Pack(lines, heading);
  const std::string sub = JsonStr(spec, "subheading");
  if (!sub.empty()) {
    GtkWidget* s = NewMarkupLabel(EscapeMarkup(DisplayText(sub)), true);
    AddStyleClass(s, "vl-sub");
    Pack(lines, s);
  }
  g.gtk_widget_set_hexpand(lines, TRUE);
  g.gtk_box_pack_start(AsBox(header), lines, TRUE, TRUE, 0);
  g.gtk_box_pack_end(AsBox(header), NewThemeButton(), FALSE, FALSE, 0);
  Wiz().StepLabel = NewMarkupLabel("", false);
  g.gtk_widget_set_halign(Wiz().StepLabel, GTK_ALIGN_END);
  AddStyleClass(Wiz().StepLabel, "vl-sub");
  g.gtk_box_pack_end(AsBox(header), Wiz().StepLabel, FALSE, FALSE, 0);
  return header;
}

void BuildPage(size_t index, const Json& page) {
  const auto& g = Gtk();
  TPage p;
  p.Id = PageId(page, index);
  p.Title = JsonStr(page, "title");
  p.Type = JsonStr(page, "type", "form");
  p.ShowIf = ObjectMember(page, "show_if");
  p.PageWidget = g.gtk_scrolled_window_new(nullptr, nullptr);
  g.gtk_scrolled_window_set_policy(reinterpret_cast<GtkScrolledWindow*>(p.PageWidget), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
  GtkWidget* box = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  g.gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(box), 6);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(p.PageWidget), box);
  if (!p.Title.empty()) {
    GtkWidget* t =
        NewMarkupLabel("<span size=\"large\"><b>" + EscapeMarkup(DisplayText(p.Title)) + "</b></span>", true);
    g.gtk_widget_set_margin_bottom(t, 4);
    Pack(box, t);
  }
  const std::string text = JsonStr(page, "text");
  if (!text.empty()) {
    GtkWidget* t = NewMarkupLabel(DisplayText(text), true);
    g.gtk_widget_set_margin_bottom(t, 8);
    Pack(box, t);
  }
  if (p.Type == "summary") {
    p.SummaryLabel = NewMarkupLabel("", true);
    g.gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(p.SummaryLabel), TRUE);
    Pack(box, p.SummaryLabel);
  }
  g.gtk_stack_add_named(reinterpret_cast<GtkStack*>(Wiz().Stack), p.PageWidget, DisplayText(p.Id).c_str());
  Wiz().Pages.push_back(p);
  const Json* fields = JsonMember(page, "fields");
  if (!fields || !fields->is_array()) return;
  for (const Json& f : *fields) AddField(static_cast<int32_t>(index), box, f);
}

GtkWidget* NewButtonRow() {
  const auto& g = Gtk();
  TWizard& w = Wiz();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* cancel = g.gtk_button_new_with_label("Cancel");
  ConnectSignal(cancel, "clicked", OnReject);
  Pack(row, cancel);
  w.Next = g.gtk_button_new_with_label("Next  \u203A");
  g.gtk_widget_set_size_request(w.Next, 110, -1);
  ConnectSignal(w.Next, "clicked", OnNext);
  g.gtk_box_pack_end(AsBox(row), w.Next, FALSE, FALSE, 0);
  w.Back = g.gtk_button_new_with_label("\u2039  Back");
  ConnectSignal(w.Back, "clicked", OnBack);
  g.gtk_box_pack_end(AsBox(row), w.Back, FALSE, FALSE, 0);
  return row;
}

}  // namespace

TWizard& Wiz() {
  static TWizard w;
  return w;
}

std::string JsonText(const Json& value) { return value.is_string() ? value.get<std::string>() : WriteJson(value); }

std::string CheckWizardSpec(const Json& spec) {
  const Json* pages = JsonMember(spec, "pages");
  if (!pages) return "spec has no \"pages\"";
  if (!pages->is_array()) return "spec \"pages\" is not an array";
  if (pages->empty()) return "spec \"pages\" is empty";
  for (const char* size : {"width", "height"}) {
    const std::string e = CheckSize(spec, size);
    if (!e.empty()) return e;
  }
  std::set<std::string> ids, keys;
  for (size_t i = 0; i < pages->size(); ++i) {
    const Json& page = (*pages)[i];
    if (!page.is_object()) return "spec page " + std::to_string(i + 1) + " is not an object";
    const std::string id = PageId(page, i);
    if (!ids.insert(id).second) return "spec has two pages with the id \"" + id + "\"";
    const std::string e = CheckFields(page, id, keys);
    if (!e.empty()) return e;
  }
  return {};
}

std::string PrefilledDefault(const std::optional<std::vector<std::string>>& answers, const std::string& key,
                             const std::string& spec_default) {
  if (!answers) return spec_default;
  const std::string lower_key = Lower(key);
  for (const auto& line : *answers) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && Lower(line.substr(0, eq)) == lower_key) return line.substr(eq + 1);
  }
  return spec_default;
}

void ReadOptions(const Json& field, TField& f) {
  const Json* options = JsonMember(field, "options");
  if (!options || !options->is_array()) return;
  for (const Json& o : *options) {
    if (o.is_array() && o.empty()) continue;
    const Json& value = o.is_array() ? o[0] : o;
    const Json& label = o.is_array() && o.size() > 1 ? o[1] : value;
    f.OptionValues.push_back(JsonText(value));
    f.OptionLabels.push_back(JsonText(label));
  }
}

bool ChecklistDefaultTicks(const std::string& spec_default, const std::string& value) {
  return spec_default == "all" || (" " + spec_default + " ").find(" " + value + " ") != std::string::npos;
}

void AddField(int32_t page_index, GtkWidget* page_box, const Json& field) {
  const auto& g = Gtk();
  TField f;
  f.Key = JsonStr(field, "key");
  f.Type = JsonStr(field, "type", "entry");
  f.Default = PrefilledDefault(Dlg().Answers, f.Key, JsonStr(field, "default"));
  f.ConfirmOf = JsonStr(field, "confirm_of");
  f.SummaryName = SummaryNameOf(field);
  f.ShowIf = ObjectMember(field, "show_if");
  f.PageIndex = page_index;
  f.Row = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  if (f.Type == "note") {
    GtkWidget* note = NewMarkupLabel(DisplayText(JsonStr(field, "text")), true);
    const Json* dim = JsonMember(field, "dim");
    if (dim && dim->is_boolean() && dim->get<bool>()) AddStyleClass(note, "vl-sub");
    Pack(f.Row, note);
    Pack(page_box, f.Row);
    if (f.ShowIf) Wiz().Fields.push_back(f);
    return;
  }
  ReadOptions(field, f);
  AddLabels(f.Row, field);
  AddTypeWidget(f, f.Row, field);
  g.gtk_widget_set_margin_bottom(f.Row, 6);
  Pack(page_box, f.Row);
  Wiz().Fields.push_back(std::move(f));
}

std::string FieldValue(const TField& f) {
  const auto& g = Gtk();
  if (f.Type == "entry" || f.Type == "password") {
    const char* t = g.gtk_entry_get_text(reinterpret_cast<GtkEntry*>(f.Widget));
    return t ? t : "";
  }
  if (f.Type == "folder") {
    char* name = g.gtk_file_chooser_get_filename(reinterpret_cast<GtkFileChooser*>(f.Widget));
    std::string path = name ? name : f.MissingFolder;
    g.g_free(name);
    return path;
  }
  if (f.Type == "check")
    return g.gtk_toggle_button_get_active(reinterpret_cast<GtkToggleButton*>(f.Widget)) ? "y" : "n";
  if (f.Type == "select") {
    const char* id = g.gtk_combo_box_get_active_id(reinterpret_cast<GtkComboBox*>(f.Widget));
    if (!id) return {};
    for (const auto& v : f.OptionValues) {
      if (DisplayText(v) == id) return v;
    }
    return id;
  }
  std::string joined;
  for (size_t i = 0; i < f.OptionWidgets.size(); ++i) {
    if (!g.gtk_toggle_button_get_active(reinterpret_cast<GtkToggleButton*>(f.OptionWidgets[i]))) continue;
    if (f.Type == "radio") return f.OptionValues[i];
    joined += (joined.empty() ? "" : " ") + f.OptionValues[i];
  }
  return joined;
}

std::string ValueOfKey(const std::string& key) {
  for (const auto& f : Wiz().Fields) {
    if (f.Key == key) return FieldValue(f);
  }
  return {};
}

int RunWizard(const std::string& spec_path) {
  const auto text = ReadOptionalFile(spec_path, kSpecBytes + 1);
  if (!text) throw std::runtime_error("cannot read the wizard spec " + spec_path);
  if (text->size() > kSpecBytes) {
    std::fprintf(stderr, "vldialog: spec is too large (over %zu bytes)\n", kSpecBytes);
    return 2;
  }
  TWizard& w = Wiz();
  w.Spec = ParseJson(*text);
  const std::string problem = CheckWizardSpec(w.Spec);
  if (!problem.empty()) {
    std::fprintf(stderr, "vldialog: %s\n", problem.c_str());
    return 2;
  }
  const auto& g = Gtk();
  TDialogOptions& o = Dlg().Opt;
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
  const Json& pages = w.Spec["pages"];
  for (size_t i = 0; i < pages.size(); ++i) BuildPage(i, pages[i]);
  w.ErrorLabel = NewMarkupLabel("", true);
  Pack(column, w.ErrorLabel);
  g.gtk_box_pack_end(AsBox(column), NewButtonRow(), FALSE, FALSE, 0);
  ConnectSignal(window, "delete-event", OnWindowDelete);
  EscapeCancels(window);
  g.gtk_widget_show_all(window);
  GoToPage(0, true);
  g.gtk_main();
  return Dlg().ExitCode;
}
