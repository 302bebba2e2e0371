// Stored knowledge for the agent command protocol: LIB, SNIP and SRC look an
// entry up in the web app's library_index.json files (user data folder, data
// folder, project folder, in this order) and show its file, its stored text
// or the text of its web page; LOAD_SKILL shows a skill file without its
// front matter; a closed propose block sends a proposal to the web app.
// Called by the passes of vlm_crud. An index inside the project is the
// agent's to write, so its entries may name only files inside the project.
#pragma once

#include "common/json_io.hpp"
#include "tools/vlm_crud_run.hpp"

#include <optional>
#include <string>
#include <string_view>

void CrudLoadSkill(TCrudRun& run, const std::string& argument);
// Command is LIB, SNIP or SRC; section "library", "snippets" or "sources".
void CrudLibLookup(TCrudRun& run, const std::string& command, const std::string& section, const std::string& argument);
// Kind is snippet, source or library.
void CrudPropose(TCrudRun& run, const std::string& kind, const std::string& body);

// The first item of the index's section whose id equals the query or whose
// lower-cased title holds it; none when the index is no object, the section
// no non-empty array, or an item before the match is neither an object nor
// an empty array (which counts as an empty object). May refuse the reply.
std::optional<Json> FindLibraryEntry(std::string_view text, const std::string& section, const std::string& query);

// "---" followed only by blank bytes.
bool IsFenceLine(std::string_view line);
// The rest after the prefix, one leading space and one trailing carriage
// return removed.
std::string ProposeFieldValue(std::string_view line, std::string_view prefix);

// Library ids that may name a stored text file: letters, digits, ".", "_"
// and "-", and no "..".
bool IsSafeLibraryId(std::string_view id);

// Markup stripped ("<...>" becomes one space) and runs of spaces and of line
// feeds squeezed to one.
std::string PageText(std::string_view html);
