// The wizard spec of vldialog and the rules that need no window: the checks
// made before any window opens, the records of the built pages and fields,
// defaults, conditions, validation messages, summary texts and the answers.
// Called by the wizard window (dlg_wizard) and by tests; never calls GTK, so
// the widget handles in the records stay opaque here. Errors are values: an
// empty text means success. No state of its own; any thread.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

// The largest spec file read.
inline constexpr size_t kWizardSpecBytes = 4 * 1024 * 1024;

struct TPage {
  std::string Id;
  std::string Title;
  std::string Type;
  GtkWidget* PageWidget = nullptr;  // none until the page is first shown
  const Json* Spec = nullptr;       // the page object, owned by the spec document
  const Json* ShowIf = nullptr;     // owned by the spec document
  GtkWidget* SummaryLabel = nullptr;
  std::vector<size_t> Fields;  // indices of the page's recorded fields, in order
};

struct TField {
  std::string Key;
  std::string Type;
  std::string Default;  // also the value while the field's page was never shown
  std::string SummaryName;
  GtkWidget* Widget = nullptr;
  std::vector<GtkWidget*> OptionWidgets;
  std::vector<std::string> OptionValues;
  std::vector<std::string> OptionLabels;
  std::string ConfirmOf;
  GtkWidget* Row = nullptr;  // none until its page is built
  const Json* ShowIf = nullptr;
  int32_t PageIndex = 0;
};

using TValueOf = std::function<std::string(const std::string&)>;

// A member as text: strings as they are, other kinds in their JSON form.
std::string JsonText(const Json& value);
// The page's id, "p" and its index when it has none.
std::string PageId(const Json& page, size_t index);
// Empty when the spec can be built, else the message (without the program
// prefix) that ends the program with exit code 2.
std::string CheckWizardSpec(const Json& spec);
// The default after the answers lines: the first NAME=VALUE line whose NAME
// equals the key without regard to case gives VALUE.
std::string PrefilledDefault(const std::optional<std::vector<std::string>>& answers, const std::string& key,
                             const std::string& spec_default);
// Fills the option values and labels of a field from its spec options.
void ReadOptions(const Json& field, TField& f);
// The value a field's widgets start with, from its default: what it answers
// while its page has not been built.
std::string PendingValue(const TField& f);
// A folder path as the folder chooser gives it back: absolute (against
// `cwd`), without ".", ".." and doubled or trailing slashes.
std::string FolderPath(const std::string& path, const std::string& cwd);
// Check box: ticked when the default in lower case is "y" or "yes".
bool CheckDefaultTicks(const std::string& spec_default);
// Checklist: ticked when the default is "all" or names the value as a word.
bool ChecklistDefaultTicks(const std::string& spec_default, const std::string& value);

// True without a condition; else every member's value (or any element of
// its array) equals the current value of that key.
bool ConditionHolds(const Json* condition, const TValueOf& value_of);
// Cut before " — ", then at most 60 bytes: 57 and "…" (at a character start).
std::string ShortLabel(std::string_view label);
// The message for one field's value on its page; empty when it passes.
std::string FieldMessage(const TField& f, const std::string& value, const std::string& confirm_value);
// The value as the summary page shows it.
std::string SummaryValue(const TField& f, const std::string& value);
// Fields that give an answer line: neither notes nor confirmations.
bool WritesAnswer(const TField& f);
// The answer lines of every field that gives one, each key once.
std::string AnswerText(const std::vector<TField>& fields, const TValueOf& value_of);
// Writes through a 0600 temporary in the same folder, synced and renamed over
// the path. Empty on success, else the reason.
std::string WriteAnswersFile(const std::string& path, const std::string& text);
