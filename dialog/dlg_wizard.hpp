// The wizard of vldialog: a JSON spec checked before any window opens, its
// pages and fields built into one window, each field's value read back.
// Called by the main body for --wizard once GTK is initialised; the flow
// (dlg_wizard_flow) moves between the pages built here. The spec routines
// above RunWizard and the value rules are pure, for checking on their own.
#pragma once

#include "common/json_io.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

struct TPage {
  std::string Id;
  std::string Title;
  std::string Type;
  GtkWidget* PageWidget = nullptr;
  const Json* ShowIf = nullptr;  // owned by the spec document
  GtkWidget* SummaryLabel = nullptr;
};

struct TField {
  std::string Key;
  std::string Type;
  std::string Default;
  std::string SummaryName;
  GtkWidget* Widget = nullptr;
  std::vector<GtkWidget*> OptionWidgets;
  std::vector<std::string> OptionValues;
  std::vector<std::string> OptionLabels;
  std::string ConfirmOf;
  GtkWidget* Row = nullptr;
  const Json* ShowIf = nullptr;
  int32_t PageIndex = 0;
  std::string MissingFolder;  // a folder default not on disk yet: made at Finish
};

struct TWizard {
  Json Spec;
  std::vector<TPage> Pages;
  std::vector<TField> Fields;
  int32_t Current = 0;
  GtkWidget* Stack = nullptr;
  GtkWidget* StepLabel = nullptr;
  GtkWidget* ErrorLabel = nullptr;
  GtkWidget* Next = nullptr;
  GtkWidget* Back = nullptr;
};

TWizard& Wiz();

// A member as text: strings as they are, other kinds in their JSON form.
std::string JsonText(const Json& value);
// Empty when the spec can be built, else the message (without the program
// prefix) that ends the program with exit code 2.
std::string CheckWizardSpec(const Json& spec);
// The default after the answers lines: the first NAME=VALUE line whose NAME
// equals the key without regard to case gives VALUE.
std::string PrefilledDefault(const std::optional<std::vector<std::string>>& answers, const std::string& key,
                             const std::string& spec_default);
// Fills the option values and labels of a field from its spec options.
void ReadOptions(const Json& field, TField& f);
// Checklist: ticked when the default is "all" or names the value as a word.
bool ChecklistDefaultTicks(const std::string& spec_default, const std::string& value);

void AddField(int32_t page_index, GtkWidget* page_box, const Json& field);
std::string FieldValue(const TField& f);
std::string ValueOfKey(const std::string& key);
// Exit code 2 for a spec that fails its checks; otherwise runs the window.
int RunWizard(const std::string& spec_path);
