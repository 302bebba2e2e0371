// The chat index: a SQLite FTS5 table of the turns of every chat under one
// parent folder, kept as a cache of the chat files. SQLite is loaded at run
// time; without it, without FTS5 or with HISTORY_CLI_NO_INDEX set, the index
// is off and callers read the chat file instead. Used by the history command
// (its append among it) and the transcript renderers. Every operation opens and
// closes its own database handle; callers serialise changes of one chat with
// the chat lock (TChatLock).
#pragma once

#include "tools/vlm_chatfile.hpp"

#include <string>
#include <string_view>
#include <vector>

// Forgets the decision of IndexAvailable; every history command starts so.
void ResetIndexState();

// Whether the index can be used in this run (decided once per run).
bool IndexAvailable();

// "<folder above the chat's folder>/.chat_index.db".
std::string IndexPath(const std::string& chat_path);

// Rows of the chat in the index, 0 when the count cannot be read.
int IndexRowCount(const std::string& chat_path);

// Rebuilds the chat's rows from the file when the counts differ; returns the
// report line or "". Raises EHistRefuse when the strict reader declines.
std::string SyncChatIndex(const std::string& chat_path, const std::string& tag);

void AddIndexRow(const std::string& chat_path, int64_t id, const std::string& role, const std::string& agent,
                 const std::string& ts, const std::string& text);

// The prompt without its mode header line and its "(Now: YYYY-MM-DD ...)" notes.
std::string NormalisePrompt(std::string_view prompt);

// Up to twelve quoted keywords joined with " OR ", or "".
std::string BuildIndexQuery(std::string_view prompt);

// Ids of the turns to show for the prompt, ascending, at most 2 x history size.
TIdArr SelectIds(const std::string& chat_path, std::string_view prompt, int history_size);

// Rows of the given ids (id, role, agent, text), ascending by id.
TRows FetchRows(const std::string& chat_path, const TIdArr& ids);

// Stable ascending sort.
void SortIds(TIdArr& ids);

// Test seam: the library file names tried in order; also forgets a loaded
// library so that the next IndexAvailable loads again.
void SetSqliteLibraryNames(const std::vector<std::string>& names);
