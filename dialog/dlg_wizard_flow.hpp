// The flow of the vldialog wizard: conditions that show pages and fields,
// the step label and buttons, validation before moving forward, the summary
// page and the answers written at Finish. Runs in GTK handlers on the pages
// and fields that RunWizard built. The rules above GoToPage are pure.
#pragma once

#include "dlg_wizard.hpp"

#include <functional>
#include <string>
#include <string_view>

using TValueOf = std::function<std::string(const std::string&)>;

bool ConditionHolds(const Json* condition, const TValueOf& value_of);
// Cut before " — ", then at most 60 bytes: 57 and "…" (at a character start).
std::string ShortLabel(std::string_view label);
// The message for one field's value on its page; empty when it passes.
std::string FieldMessage(const TField& f, const std::string& value, const std::string& confirm_value);
// The answer lines of every field that gives one.
std::string AnswerText(const std::vector<TField>& fields, const TValueOf& value_of);
// Writes through a 0600 temporary in the same folder, synced and renamed over
// the path. Empty on success, else the reason.
std::string WriteAnswersFile(const std::string& path, const std::string& text);

bool ShowIfHolds(const Json* condition);
bool PageVisible(int32_t index);
void UpdateFieldVisibility();
std::string SummaryValue(const TField& f, const std::string& value);
void BuildSummary(int32_t index);
std::string ValidatePage(int32_t index);
// Shows the page (skipping hidden ones in that direction); Next (or Finish)
// becomes the default button and the page's first shown field gets the focus.
void GoToPage(int32_t index, bool forward);
void FocusFirstField(int32_t index);
void WriteAnswers();
void OnNext(GtkWidget* button, gpointer data);
void OnBack(GtkWidget* button, gpointer data);
