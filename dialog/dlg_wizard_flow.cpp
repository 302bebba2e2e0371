/*
 * Moves the user between the wizard's pages, checks what was entered and writes the answers out.
 * The handlers for Next and Back drive it, and the shared state from Wiz() holds the current page,
 * the fields and the widgets. Visibility is worked out afresh from the field values whenever it is
 * asked for, so the last page, the step count and the summary follow the answers. Next validates
 * the current page, then either enters another page through GoToPage or writes the answers and
 * leaves the GTK main loop.
 */
#include "dlg_wizard_flow.hpp"

#include "common/file_util.hpp"
#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_widgets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kDash = " \u2014 ";
const char* const kEllipsis = "\u2026";
const size_t kSummaryBytes = 60;
// Limits are in bytes: 57 kept bytes plus the 3 bytes of the UTF-8 ellipsis give the 60 of
// kSummaryBytes.
const size_t kSummaryKeep = 57;
const size_t kPasswordChars = 6;
const size_t kDotsAtMost = 8;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts UTF-8 characters by skipping continuation bytes, so "é" counts once although it takes two
// bytes.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

std::string Escaped(const std::string& text) { return EscapeMarkup(DisplayText(text)); }

// Confirmation fields are only compared with the field they repeat, and notes carry no answer, so
// neither reaches the output or the summary.
bool Writes(const TField& f) { return f.ConfirmOf.empty() && f.Type != "note"; }

// Runs of spaces give no empty words: "a  b" yields "a" and "b".
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool HasWord(const std::vector<std::string>& words, const std::string& w) {
  for (const auto& x : words) {
    if (x == w) return true;
  }
  return false;
}

bool IsLast(int32_t index) {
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

// Hidden pages count in neither number: with four pages, the second hidden and Current at 2, the
// label reads "Step 2 of 3".
void UpdateStepLabel() {
  const TWizard& w = Wiz();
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
  // Hidden fields are included because AnswerText writes them too, and a line break would split
  // one answer over two lines.
  for (const auto& f : Wiz().Fields) {
    if (!Writes(f)) continue;
    const std::string value = FieldValue(f);
    if (value.find_first_of("\r\n") != std::string::npos) return FieldMessage(f, value, "");
  }
  return {};
}

void MakeMissingFolders() {
  for (const auto& f : Wiz().Fields) {
    // The folder is made only while the field still holds the path recorded as missing; once the
    // user picks another, nothing is created for it.
    if (f.MissingFolder.empty() || FieldValue(f) != f.MissingFolder) continue;
    // Creates each parent in turn: "/a/b/c" makes "/a", "/a/b", then the whole path once no slash
    // is left. The search starts at 1 to skip the leading slash, and mkdir on an existing parent
    // just fails.
    for (size_t slash = f.MissingFolder.find('/', 1);; slash = f.MissingFolder.find('/', slash + 1)) {
      ::mkdir(f.MissingFolder.substr(0, slash).c_str(), 0755);
      if (slash == std::string::npos) break;
    }
  }
}

}  // namespace

// A missing or non-object condition holds. Every key must match, while an array matches if one of
// its elements does, so {"mode": ["a", "b"], "tls": "y"} needs tls to be "y" and mode to be "a" or
// "b". An empty array never holds.
bool ConditionHolds(const Json* condition, const TValueOf& value_of) {
  if (!condition || !condition->is_object()) return true;
  for (const auto& [key, want] : condition->items()) {
    const std::string have = value_of(key);
    bool holds = false;
    if (want.is_array()) {
      for (const Json& e : want) holds = holds || JsonText(e) == have;
    } else {
      holds = JsonText(want) == have;
    }
    if (!holds) return false;
  }
  return true;
}

std::string ShortLabel(std::string_view label) {
  const size_t dash = label.find(kDash);
  if (dash != std::string_view::npos) label = label.substr(0, dash);
  if (label.size() <= kSummaryBytes) return std::string(label);
  // n is the first byte dropped. If it is a continuation byte, the cut would split a character, so
  // it moves back to the lead byte: a three-byte character at bytes 55 to 57 leaves 55 bytes.
  size_t n = kSummaryKeep;
  while (n > 0 && IsContinuation(label[n])) --n;
  return std::string(label.substr(0, n)) + kEllipsis;
}

// Returns an empty string when the value is acceptable. An empty password passes, and the minimum
// length counts characters rather than bytes.
std::string FieldMessage(const TField& f, const std::string& value, const std::string& confirm_value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    return f.SummaryName + ": a line break cannot be part of the value.";
  if (!f.ConfirmOf.empty() && value != confirm_value) return "The two passwords differ.";
  if (f.Type == "password" && !value.empty() && CharCount(value) < kPasswordChars)
    return "Password: at least 6 characters.";
  return {};
}

// Values are written unescaped, one key=value per line in field order, so line breaks must be
// ruled out beforehand.
std::string AnswerText(const std::vector<TField>& fields, const TValueOf& value_of) {
  std::string text;
  for (const auto& f : fields) {
    if (Writes(f)) text += f.Key + "=" + value_of(f.Key) + "\n";
  }
  return text;
}

std::string WriteAnswersFile(const std::string& path, const std::string& text) {
  // Mode 0600 keeps the file to its owner, since passwords are written in plain text.
  return ReplaceFileAtomic(path, text, 0600).error;
}

bool ShowIfHolds(const Json* condition) { return ConditionHolds(condition, ValueOfKey); }

bool PageVisible(int32_t index) { return ShowIfHolds(Wiz().Pages[static_cast<size_t>(index)].ShowIf); }

void UpdateFieldVisibility() {
  for (const auto& f : Wiz().Fields) {
    if (f.ShowIf) Gtk().gtk_widget_set_visible(f.Row, ShowIfHolds(f.ShowIf));
  }
}

// An option value with no matching option is shown itself, while unmatched checklist words are
// dropped. Checklist labels follow the order of the options, and a password shows at most eight
// dots, so a longer one does not reveal its length.
std::string SummaryValue(const TField& f, const std::string& value) {
  if (f.Type == "radio" || f.Type == "select") {
    for (size_t i = 0; i < f.OptionValues.size(); ++i) {
      if (f.OptionValues[i] == value) return ShortLabel(f.OptionLabels[i]);
    }
    return ShortLabel(value);
  }
  if (f.Type == "checklist") {
    const auto words = Words(value);
    std::string shown;
    for (size_t i = 0; i < f.OptionValues.size(); ++i) {
      if (HasWord(words, f.OptionValues[i])) shown += (shown.empty() ? "" : ", ") + ShortLabel(f.OptionLabels[i]);
    }
    return shown.empty() ? "\u2014" : shown;
  }
  if (f.Type == "password") {
    std::string dots;
    for (size_t i = 0; i < CharCount(value) && i < kDotsAtMost; ++i) dots += "\u2022";
    return dots;
  }
  if (f.Type == "check") return value == "y" ? "yes" : "no";
  return value;
}

void BuildSummary(int32_t index) {
  const TWizard& w = Wiz();
  std::string text;
  for (int32_t p = 0; p < static_cast<int32_t>(w.Pages.size()); ++p) {
    if (p == index || !PageVisible(p)) continue;
    std::string line;
    for (const auto& f : w.Fields) {
      if (f.PageIndex != p || !Writes(f) || !ShowIfHolds(f.ShowIf)) continue;
      const std::string value = FieldValue(f);
      if (!line.empty()) line += "  \u00B7  ";
      // Shortening happens before escaping, so the cut cannot fall inside a markup entity.
      line += Escaped(f.SummaryName) + ": <b>" + (value.empty() ? "\u2014" : Escaped(SummaryValue(f, value))) + "</b>";
    }
    if (line.empty()) continue;
    text += "<span size=\"small\" alpha=\"70%\">" + Escaped(w.Pages[static_cast<size_t>(p)].Title) + "</span>\n" +
            line + "\n\n";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  Gtk().gtk_label_set_markup(reinterpret_cast<GtkLabel*>(w.Pages[static_cast<size_t>(index)].SummaryLabel),
                             text.c_str());
}

std::string ValidatePage(int32_t index) {
  for (const auto& f : Wiz().Fields) {
    // Hidden fields are skipped, so the user is not held up by a value out of view.
    if (f.PageIndex != index || !ShowIfHolds(f.ShowIf)) continue;
    const std::string m = FieldMessage(f, FieldValue(f), f.ConfirmOf.empty() ? "" : ValueOfKey(f.ConfirmOf));
    if (!m.empty()) return m;
  }
  return {};
}

void FocusFirstField(int32_t index) {
  for (const TField& f : Wiz().Fields) {
    if (f.PageIndex != index || !ShowIfHolds(f.ShowIf)) continue;
    // Fields without a single widget take the focus on their first option; those with neither are
    // passed over.
    GtkWidget* first = f.Widget ? f.Widget : (f.OptionWidgets.empty() ? nullptr : f.OptionWidgets[0]);
    if (!first) continue;
    Gtk().gtk_widget_grab_focus(first);
    return;
  }
}

// Steps over hidden pages in the direction of travel: from page 1 with page 2 hidden, Next lands
// on 3. Callers first make sure a visible page lies that way, because the clamp below checks only
// the range, not visibility.
void GoToPage(int32_t index, bool forward) {
  TWizard& w = Wiz();
  const auto& g = Gtk();
  const int32_t last = static_cast<int32_t>(w.Pages.size()) - 1;
  while (index >= 0 && index <= last && !PageVisible(index)) index += forward ? 1 : -1;
  index = index < 0 ? 0 : (index > last ? last : index);
  // Must be set before UpdateStepLabel, which reads it.
  w.Current = index;
  const TPage& page = w.Pages[static_cast<size_t>(index)];
  if (page.Type == "summary") BuildSummary(index);
  UpdateFieldVisibility();
  g.gtk_stack_set_visible_child_name(reinterpret_cast<GtkStack*>(w.Stack), DisplayText(page.Id).c_str());
  g.gtk_widget_set_sensitive(w.Back, HasPageBefore(index));
  UpdateStepLabel();
  const std::string finish = JsonStr(w.Spec, "finish_label", "Finish");
  g.gtk_button_set_label(reinterpret_cast<GtkButton*>(w.Next),
                         IsLast(index) ? DisplayText(finish).c_str() : "Next  \u203A");
  ShowError("");
  MakeDefaultButton(w.Next);
  FocusFirstField(index);
}

void WriteAnswers() {
  MakeMissingFolders();
  const std::string text = AnswerText(Wiz().Fields, ValueOfKey);
  const std::string& out = Dlg().Opt.OutPath;
  if (out.empty()) {
    if (!WriteStdout(text)) EndUnhandled(std::string("cannot write standard output: ") + std::strerror(errno));
    return;
  }
  const std::string e = WriteAnswersFile(out, text);
  if (!e.empty()) EndUnhandled(e);
}

// IsLast is evaluated again on the click, since answers on this page can change which later pages
// are shown. The line break check over all fields runs only before writing, and the exit code
// becomes 0 only after WriteAnswers returns.
void OnNext(GtkWidget*, gpointer) {
  TWizard& w = Wiz();
  std::string message = ValidatePage(w.Current);
  if (message.empty() && IsLast(w.Current)) message = LineBreakAnywhere();
  if (!message.empty()) {
    ShowError(message);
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

// Going back validates nothing, so a page can be left half filled; Next checks it when the user
// comes through again.
void OnBack(GtkWidget*, gpointer) {
  TWizard& w = Wiz();
  if (HasPageBefore(w.Current)) GoToPage(w.Current - 1, false);
}
